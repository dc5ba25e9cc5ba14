// Device power changes as the subdevices see them. Going down, pins that stream (PAUSE or RUN) step back
// to ACQUIRE, so no miniport keeps its hardware started across the change, and every miniport and stream
// that answers IPowerNotify hears of the new state before the adapter's own PowerChangeState; coming back
// to D0 they hear of it after the adapter's call, and the pins step up again to the state they had.
#include "platform/portcls/ks_objects.h"

namespace platform::portcls::detail {

namespace {

std::vector<IPortClassPort*> Ports(AdapterDevice* adapter) {
  std::vector<IPortClassPort*> ports;
  std::lock_guard<std::mutex> g(adapter->lock);
  for (const auto& s : adapter->subdevices) {
    IPortClassPort* inner = nullptr;
    if (NT_SUCCESS(s.port->QueryInterface(IID_IPortClassPort, reinterpret_cast<void**>(&inner))))
      ports.push_back(inner);
  }
  return ports;
}

void NotifyMiniport(IPortClassPort* port, POWER_STATE state) {
  PMINIPORT miniport = port->Miniport();
  PPOWERNOTIFY notify = nullptr;
  if (miniport && NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<void**>(&notify)))) {
    notify->PowerChangeNotify(state);
    notify->Release();
  }
}

}  // namespace

void PowerDown(AdapterDevice* adapter, POWER_STATE state) {
  for (IPortClassPort* port : Ports(adapter)) {
    {
      std::lock_guard<std::recursive_mutex> g(port->DispatchLock());
      for (KsPin* pin : port->Pins()) {
        if (pin->state > KSSTATE_ACQUIRE) {
          pin->stateBeforePower = pin->state;
          pin->StepTo(KSSTATE_ACQUIRE);
        }
        pin->stream->PowerChangeNotify(state);
      }
      NotifyMiniport(port, state);
    }
    port->Release();
  }
}

void PowerUp(AdapterDevice* adapter, POWER_STATE state) {
  for (IPortClassPort* port : Ports(adapter)) {
    {
      std::lock_guard<std::recursive_mutex> g(port->DispatchLock());
      NotifyMiniport(port, state);
      for (KsPin* pin : port->Pins()) {
        pin->stream->PowerChangeNotify(state);
        if (pin->stateBeforePower > pin->state) pin->StepTo(pin->stateBeforePower);
        pin->stateBeforePower = KSSTATE_STOP;
      }
    }
    port->Release();
  }
}

}  // namespace platform::portcls::detail
