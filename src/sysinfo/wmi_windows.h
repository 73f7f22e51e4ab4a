// WQL queries against WMI's local default namespace (root\cimv2). Windows build only.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {

// One result row: property name -> value.
using WmiRow = std::map<std::string, WmiValue, std::less<>>;

// Runs the query and reads the named properties of every row, in the order WMI returns them.
// COM is initialised on the calling thread for the duration of the call (a thread already
// initialised in another apartment mode is used as it is). Fails with "<COM call>: <reason>",
// for instance "IWbemServices::ExecQuery: HRESULT 0x80041010", also when a row lacks one of
// the properties.
Result<std::vector<WmiRow>> wmiQuery(std::wstring_view wql, std::initializer_list<const wchar_t*> properties);

}  // namespace corvel::sysinfo
