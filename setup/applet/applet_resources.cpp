// The applet's resources: its icon, and its name and description as Control Panel lists them.
#include "platform/win32/resources.h"
#include "setup/applet/applet.h"

namespace {

const platform::win32::ResourceTable kResources = {
    {{kAppletName, u"ORVANE Audio Driver Control Panel"},
     {kAppletInfo, u"ORVANE Audio Driver Control Panel"}},
    {kAppletIcon},
};
const platform::win32::ResourceDeclaration gDeclaration(kResources);

}  // namespace
