#pragma once
// What the window's page is told about the app: the hello document, the computer-control
// record in it, and the account's device lists.

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/parts.hpp"
#include "desktop/service.hpp"
#include "link/messages.hpp"
#include "platform/os.hpp"

namespace qb {

struct App;

// The account's browsers and computers as the window shows them.
struct WindowDevices {
  std::vector<link::DeviceRow> browsers;
  std::vector<link::DeviceRow> computers;
};

// Rows kept of each list, and characters kept of each name.
inline constexpr std::size_t kDeviceRowsMax = 200;
inline constexpr std::size_t kDeviceNameMax = 80;

// At most the first 200 rows of each list; names without invalid UTF-8 and cut to 80
// characters.
WindowDevices trimDevices(std::vector<link::DeviceRow> browsers,
                          std::vector<link::DeviceRow> computers);

// The grant switches the page may show on this system.
std::vector<std::string_view> grantKeysFor(Os os);

// The computer-control record of the hello from the control state and the consent answer.
boost::json::object desktopInfo(Os os, const desktop::State& s, std::string_view choice);

// The section the hello opens the window on.
inline constexpr std::string_view kHelloSection = "computer";

// The devices part of the app: the lists from the service and asking for them.
std::shared_ptr<DevicesPart> newDevicesPart(App& a);
// The notification switch part of the app.
std::shared_ptr<NotifyPart> newNotifyPart(App& a);

}  // namespace qb
