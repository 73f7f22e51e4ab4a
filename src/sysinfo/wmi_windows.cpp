/*
 * Runs a WQL query against root\cimv2 through COM and turns each returned object's named
 * properties into WmiValue entries. wmiQuery sets up COM for the thread with ComScope, creates a
 * locator, connects, sets proxy security, executes the query and pulls rows one at a time. Every
 * COM pointer, BSTR and VARIANT sits in an RAII holder, so each early failure return releases what
 * was acquired so far. valueOf maps a VARIANT to null, text, integer, integer list or other, and
 * integerOf reads both scalars and array elements.
 */
#include "sysinfo/wmi_windows.h"

// clang-format off
#include "base/win/windows_include.h"
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
// clang-format on

#include <memory>

#include "base/win/util.h"
#include "sysinfo/win_support_windows.h"

namespace corvel::sysinfo {

namespace {

template <class T>
struct ComReleaser {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComReleaser<T>>;

struct BstrFreer {
  void operator()(BSTR s) const { SysFreeString(s); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFreer>;

// COM for this thread while the query runs.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE: already initialised in this mode, still counted. RPC_E_CHANGED_MODE: the
    // thread lives in another apartment; COM is usable, and it is not ours to uninitialise.
    initialised_ = SUCCEEDED(hr);
    usable_ = initialised_ || hr == RPC_E_CHANGED_MODE;
    hr_ = hr;
  }
  // Only a successful CoInitializeEx, S_FALSE included, is balanced here; a thread found in
  // another apartment is left untouched.
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return usable_; }
  HRESULT result() const { return hr_; }

 private:
  bool initialised_ = false;
  bool usable_ = false;
  HRESULT hr_ = S_OK;
};

// VariantInit runs before Get fills the value, so VariantClear in the destructor is valid even
// when Get fails.
struct VariantGuard {
  VARIANT v;
  VariantGuard() { VariantInit(&v); }
  ~VariantGuard() { VariantClear(&v); }
  VariantGuard(const VariantGuard&) = delete;
  VariantGuard& operator=(const VariantGuard&) = delete;
};

// Reads p as the C type named by vt; for any other type it returns false and leaves out unchanged.
bool integerOf(VARTYPE vt, const void* p, int64_t& out) {
  switch (vt) {
    case VT_I1: out = *static_cast<const int8_t*>(p); return true;
    case VT_UI1: out = *static_cast<const uint8_t*>(p); return true;
    case VT_I2: out = *static_cast<const int16_t*>(p); return true;
    case VT_UI2: out = *static_cast<const uint16_t*>(p); return true;
    case VT_I4:
    case VT_INT: out = *static_cast<const int32_t*>(p); return true;
    case VT_UI4:
    case VT_UINT: out = *static_cast<const uint32_t*>(p); return true;
    case VT_I8: out = *static_cast<const int64_t*>(p); return true;
    case VT_UI8: out = static_cast<int64_t>(*static_cast<const uint64_t*>(p)); return true;
    default: return false;
  }
}

WmiValue valueOf(const VARIANT& v) {
  WmiValue out;
  const VARTYPE vt = v.vt;
  // Null and empty keep the default kNull kind.
  if (vt == VT_NULL || vt == VT_EMPTY) return out;
  if (vt == VT_BSTR) {
    out.kind = WmiValue::Kind::kText;
    if (v.bstrVal != nullptr) out.text = win::toUtf8(std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)));
    return out;
  }
  // Only by-value arrays are read; the kind is set to kOther first, so a multi-dimensional array,
  // a failed bound or element read, or a non-integer element yields kOther rather than a partial
  // list.
  if ((vt & VT_ARRAY) != 0 && (vt & VT_BYREF) == 0) {
    out.kind = WmiValue::Kind::kOther;
    SAFEARRAY* sa = v.parray;
    const VARTYPE elem = vt & VT_TYPEMASK;
    if (sa == nullptr || SafeArrayGetDim(sa) != 1) return out;
    // An empty array has upper bound lo - 1, so the loop does not run and the result is an empty
    // kIntegerList.
    LONG lo = 0, hi = -1;
    if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi))) return out;
    std::vector<int64_t> items;
    for (LONG i = lo; i <= hi; ++i) {
      // The element size is checked against this buffer first, so SafeArrayGetElement cannot write
      // past its 16 bytes.
      alignas(8) unsigned char buf[16] = {};
      if (SafeArrayGetElemsize(sa) > sizeof buf || FAILED(SafeArrayGetElement(sa, &i, buf))) return out;
      int64_t n = 0;
      if (!integerOf(elem, buf, n)) return out;
      items.push_back(n);
    }
    out.kind = WmiValue::Kind::kIntegerList;
    out.integers = std::move(items);
    return out;
  }
  if ((vt & VT_BYREF) == 0) {
    int64_t n = 0;
    // Every scalar integer is read from the address of lVal, the start of the VARIANT's value
    // union, with vt choosing the width.
    if (integerOf(vt, &v.lVal, n)) {
      out.kind = WmiValue::Kind::kInteger;
      out.integer = n;
      return out;
    }
  }
  out.kind = WmiValue::Kind::kOther;
  return out;
}

}  // namespace

Result<std::vector<WmiRow>> wmiQuery(std::wstring_view wql, std::initializer_list<const wchar_t*> properties) {
  ComScope com;
  if (!com.usable()) return fail(hresultError("CoInitializeEx", com.result()));

  IWbemLocator* rawLocator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&rawLocator));
  // The locator is wrapped before the HRESULT is checked, so the early return below still releases
  // it.
  const ComPtr<IWbemLocator> locator(rawLocator);
  if (FAILED(hr)) return fail(hresultError("CoCreateInstance WbemLocator", hr));

  const UniqueBstr ns(SysAllocString(L"ROOT\\CIMV2"));
  const UniqueBstr language(SysAllocString(L"WQL"));
  const UniqueBstr query(SysAllocStringLen(wql.data(), static_cast<UINT>(wql.size())));
  // A failed allocation leaves a null holder, caught here before any of the strings is used.
  if (!ns || !language || !query) return fail("SysAllocString: out of memory");

  IWbemServices* rawServices = nullptr;
  hr = locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rawServices);
  const ComPtr<IWbemServices> services(rawServices);
  if (FAILED(hr)) return fail(hresultError("IWbemLocator::ConnectServer root\\cimv2", hr));
  hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return fail(hresultError("CoSetProxyBlanket", hr));

  IEnumWbemClassObject* rawEnum = nullptr;
  hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, &rawEnum);
  const ComPtr<IEnumWbemClassObject> rows(rawEnum);
  if (FAILED(hr)) return fail(hresultError("IWbemServices::ExecQuery", hr));
  // The enumerator is a proxy of its own: give it the same security.
  CoSetProxyBlanket(rows.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  std::vector<WmiRow> out;
  for (;;) {
    IWbemClassObject* rawObj = nullptr;
    ULONG returned = 0;
    // One object per call with no timeout; returned, not hr alone, says whether an object came
    // back.
    hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &rawObj, &returned);
    // Ownership is taken only when an object was actually returned.
    const ComPtr<IWbemClassObject> obj(returned == 1 ? rawObj : nullptr);
    if (FAILED(hr)) return fail(hresultError("IEnumWbemClassObject::Next", hr));
    // The end of the enumeration comes back as a success code with no object, which stops the
    // loop.
    if (returned == 0 || !obj) break;
    WmiRow row;
    for (const wchar_t* name : properties) {
      VariantGuard v;
      hr = obj->Get(name, 0, &v.v, nullptr, nullptr);
      // A property the class lacks makes Get fail, so the whole query fails and no rows are
      // returned.
      if (FAILED(hr)) return fail(hresultError("IWbemClassObject::Get " + win::toUtf8(name), hr));
      row.emplace(win::toUtf8(name), valueOf(v.v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace corvel::sysinfo
