// Resource lists: the translated and untranslated hardware resources handed to a start callback.
#include <cstring>
#include <new>

#include "platform/portcls/portcls_internal.h"

namespace {

// Keeps translated and untranslated descriptors in two vectors paired by position, and after every
// change rebuilds a flat CM_RESOURCE_LIST copy of each, which TranslatedList and UntranslatedList
// hand out until the next rebuild frees it.
class CResourceList final : public IResourceList, public CUnknown {
 public:
  explicit CResourceList(PUNKNOWN outer) : CUnknown(outer) {}
  ~CResourceList() override {
    ::operator delete(translatedList_);
    ::operator delete(untranslatedList_);
  }

  DECLARE_STD_UNKNOWN()

  STDMETHODIMP_(ULONG) NumberOfEntries() override { return static_cast<ULONG>(translated_.size()); }
  // Counts the translated side only; both sides always grow together, so the counts agree.
  STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override {
    ULONG n = 0;
    for (const auto& d : translated_) n += d.Type == Type;
    return n;
  }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
  FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override { return Find(translated_, Type, Index); }
  STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
  FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
    return Find(untranslated_, Type, Index);
  }
  STDMETHODIMP_(NTSTATUS)
  AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
           PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override {
    if (!Translated || !Untranslated) return STATUS_INVALID_PARAMETER;
    translated_.push_back(*Translated);
    untranslated_.push_back(*Untranslated);
    Rebuild();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) override {
    if (!Parent) return STATUS_INVALID_PARAMETER;
    // Index counts only entries of the given type, so Index 1 with an interrupt type is the
    // parent's second interrupt.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR t = Parent->FindTranslatedEntry(Type, Index);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR u = Parent->FindUntranslatedEntry(Type, Index);
    if (!t || !u) return STATUS_INVALID_PARAMETER;
    return AddEntry(t, u);
  }
  STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translatedList_; }
  STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslatedList_; }

  NTSTATUS Fill(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
    // Only the first full descriptor, List[0], is read; a null list or a Count of 0 counts as no
    // entries.
    auto entries = [](PCM_RESOURCE_LIST l) -> ULONG {
      return l && l->Count > 0 ? l->List[0].PartialResourceList.Count : 0;
    };
    // Entries pair by position, so the two lists must hold the same number.
    if (entries(translated) != entries(untranslated)) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < entries(translated); ++i) {
      translated_.push_back(translated->List[0].PartialResourceList.PartialDescriptors[i]);
      untranslated_.push_back(untranslated->List[0].PartialResourceList.PartialDescriptors[i]);
    }
    return Rebuild() ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }

 private:
  static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& v,
                                              CM_RESOURCE_TYPE type, ULONG index) {
    // index-- counts down on each entry of the type, so index 1 skips the first match and returns
    // the second.
    for (auto& d : v)
      if (d.Type == type && index-- == 0) return &d;
    return nullptr;
  }
  // The lists as one full descriptor each, laid out as Windows lays out a CM_RESOURCE_LIST.
  static PCM_RESOURCE_LIST Build(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& v) {
    // CM_RESOURCE_LIST already holds one partial descriptor, so only the ones beyond it add space;
    // an empty vector still gets a list with Count 0 in its partial list.
    size_t extra = v.size() > 1 ? (v.size() - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) : 0;
    auto* l = static_cast<PCM_RESOURCE_LIST>(::operator new(sizeof(CM_RESOURCE_LIST) + extra, std::nothrow));
    if (!l) return nullptr;
    std::memset(static_cast<void*>(l), 0, sizeof(CM_RESOURCE_LIST) + extra);
    l->Count = 1;
    l->List[0].InterfaceType = Internal;
    l->List[0].PartialResourceList.Version = 1;
    l->List[0].PartialResourceList.Revision = 1;
    l->List[0].PartialResourceList.Count = static_cast<ULONG>(v.size());
    if (!v.empty())
      std::memcpy(static_cast<void*>(l->List[0].PartialResourceList.PartialDescriptors), v.data(),
                  v.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return l;
  }
  // The old blocks are freed first, so after a failed allocation the list pointer is null rather
  // than stale.
  bool Rebuild() {
    ::operator delete(translatedList_);
    ::operator delete(untranslatedList_);
    translatedList_ = Build(translated_);
    untranslatedList_ = Build(untranslated_);
    return translatedList_ && untranslatedList_;
  }

  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated_;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> untranslated_;
  PCM_RESOURCE_LIST translatedList_ = nullptr;
  PCM_RESOURCE_LIST untranslatedList_ = nullptr;
};

// Answers IUnknown and IResourceList itself and leaves every other interface to CUnknown.
LONG CResourceList::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
    *object = static_cast<IResourceList*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

}  // namespace

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources) {
  *OutResourceList = nullptr;
  NTSTATUS failure;
  // A failure armed by a test is returned before anything is allocated.
  if (platform::portcls::detail::TakeFailure(platform::portcls::Routine::NewResourceList, &failure))
    return failure;
  auto* list = new (std::nothrow) CResourceList(OuterUnknown);
  if (!list) return STATUS_INSUFFICIENT_RESOURCES;
  // This reference is the one handed to the caller on success; on a failed Fill it is dropped
  // instead and nothing is returned.
  list->NonDelegatingAddRef();
  NTSTATUS s = list->Fill(TranslatedResources, UntranslatedResources);
  if (!NT_SUCCESS(s)) {
    list->NonDelegatingRelease();
    return s;
  }
  *OutResourceList = list;
  return STATUS_SUCCESS;
}
