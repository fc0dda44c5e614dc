// SPDX-License-Identifier: MIT
// The regular-expression object on Windows: the COM component VBScript.RegExp, driven entirely
// by member name (IDispatch::GetIDsOfNames and Invoke). Arguments travel as variants: Booleans
// as VT_BOOL, texts as BSTR (through the ANSI code page), numbers as VT_R8; results are converted
// with VariantChangeType. A failed request gives the empty value of its kind and nothing else.
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "com/com_ref.h"
#include "regex/regexp.h"
#include "regex/regexp_common.h"

namespace zv {

namespace {

using regexp_detail::Narrow;
using regexp_detail::Widen;
using regexp_detail::WidenSubject;
using regexp_detail::WideSubject;

using DispatchRef = ComRef<IDispatch>;

// A variant cleared on every way out.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

BSTR ToBstr(std::u16string_view units)
{
    // OLECHAR and char16_t are both 16-bit UTF-16 code units.
    static_assert(sizeof(OLECHAR) == sizeof(char16_t));
    return SysAllocStringLen(units.empty() ? L"" : reinterpret_cast<const OLECHAR*>(units.data()),
                             static_cast<UINT>(units.size()));
}

Text FromBstr(BSTR s)
{
    if (s == nullptr) return Text();
    std::u16string units(SysStringLen(s), u'\0');
    if (!units.empty()) std::memcpy(units.data(), s, units.size() * sizeof(char16_t));
    return Narrow(units);
}

void SetBool(Variant& arg, bool value)
{
    arg.v.vt = VT_BOOL;
    arg.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void SetText(Variant& arg, std::u16string_view units)
{
    arg.v.vt = VT_BSTR;
    arg.v.bstrVal = ToBstr(units);
}

void SetNumber(Variant& arg, double value)
{
    arg.v.vt = VT_R8;
    arg.v.dblVal = value;
}

// Resolves the member by name and invokes it. The arguments are in their natural order.
HRESULT Request(IDispatch* target, const wchar_t* name, WORD kind, Variant* const* args, unsigned count,
                Variant* result)
{
    if (target == nullptr) return E_POINTER;
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    VARIANTARG reversed[2];
    for (unsigned k = 0; k < count; ++k) reversed[k] = args[count - 1 - k]->v;  // shallow copies
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{count ? reversed : nullptr, nullptr, count, 0};
    if (kind == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &putId;
        params.cNamedArgs = 1;
    }
    return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result ? &result->v : nullptr, nullptr,
                          nullptr);
}

void PutBool(IDispatch* target, const wchar_t* name, bool value)
{
    Variant arg;
    SetBool(arg, value);
    Variant* args[] = {&arg};
    Request(target, name, DISPATCH_PROPERTYPUT, args, 1, nullptr);
}

void PutText(IDispatch* target, const wchar_t* name, std::u16string_view value)
{
    Variant arg;
    SetText(arg, value);
    Variant* args[] = {&arg};
    Request(target, name, DISPATCH_PROPERTYPUT, args, 1, nullptr);
}

// The result as text, number or object; the empty value when the request or conversion fails.
bool ResultAs(HRESULT hr, Variant& result, VARTYPE type)
{
    return SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&result.v, &result.v, 0, type));
}

Text TextOf(HRESULT hr, Variant& result) { return ResultAs(hr, result, VT_BSTR) ? FromBstr(result.v.bstrVal) : Text(); }

DispatchRef ObjectOf(HRESULT hr, Variant& result)
{
    if (!ResultAs(hr, result, VT_DISPATCH)) return DispatchRef();
    return DispatchRef::Share(result.v.pdispVal);
}

Text ReadText(IDispatch* target, const wchar_t* name)
{
    Variant result;
    return TextOf(Request(target, name, DISPATCH_PROPERTYGET, nullptr, 0, &result), result);
}

double ReadNumber(IDispatch* target, const wchar_t* name)
{
    Variant result;
    const HRESULT hr = Request(target, name, DISPATCH_PROPERTYGET, nullptr, 0, &result);
    return ResultAs(hr, result, VT_R8) ? result.v.dblVal : 0.0;
}

DispatchRef ReadObject(IDispatch* target, const wchar_t* name)
{
    Variant result;
    return ObjectOf(Request(target, name, DISPATCH_PROPERTYGET, nullptr, 0, &result), result);
}

// "Item" with a zero-based index, read as a variant.
HRESULT GetItem(IDispatch* target, double index, Variant& result)
{
    Variant arg;
    SetNumber(arg, index);
    Variant* args[] = {&arg};
    return Request(target, L"Item", DISPATCH_PROPERTYGET, args, 1, &result);
}

}  // namespace

struct RegExpObject::Impl {
    DispatchRef component;
    DispatchRef matches;
    Text subject;
    WideSubject wide;  // the subject as handed to the component, with the byte offset of each unit
    bool comInitialised = false;

    // Match object i (1-based) of the match collection.
    DispatchRef Match(int32_t i) const
    {
        Variant result;
        return ObjectOf(GetItem(matches.Get(), static_cast<double>(i) - 1.0, result), result);
    }
};

RegExpObject::RegExpObject() : impl_(std::make_unique<Impl>())
{
    // A thread already in another apartment refuses (RPC_E_CHANGED_MODE); then there is nothing
    // to balance.
    impl_->comInitialised = SUCCEEDED(CoInitialize(nullptr));
}

RegExpObject::~RegExpObject()
{
    impl_->matches.Reset();
    impl_->component.Reset();
    impl_->subject = Text();
    if (impl_->comInitialised) CoUninitialize();
}

bool RegExpObject::Create(const Text& pattern, const Text& subject, std::optional<bool> caseSensitive,
                          std::optional<bool> multiLine, std::optional<bool> global)
{
    Impl& d = *impl_;
    const bool ignoreCase = !caseSensitive.value_or(false);
    const bool lines = multiLine.value_or(true);
    const bool all = global.value_or(true);

    d.component.Reset();
    CLSID clsid;
    if (SUCCEEDED(CLSIDFromProgID(L"VBScript.RegExp", &clsid)) &&
        SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, d.component.PutVoid())) &&
        d.component && FAILED(OleRun(d.component.Get()))) {
        d.component.Reset();
    }

    IDispatch* re = d.component.Get();
    PutBool(re, L"IgnoreCase", ignoreCase);
    PutBool(re, L"Multiline", lines);
    PutBool(re, L"Singleline", true);  // not a member of every version: the failure is ignored
    PutBool(re, L"Global", all);
    PutText(re, L"Pattern", Widen(pattern));

    d.wide = WidenSubject(subject);
    Variant arg;
    SetText(arg, d.wide.units);
    Variant* args[] = {&arg};
    Variant result;
    DispatchRef found = ObjectOf(Request(re, L"Execute", DISPATCH_METHOD, args, 1, &result), result);
    d.matches = std::move(found);
    d.subject = subject;
    return static_cast<bool>(d.matches);
}

Text RegExpObject::GetPattern() const { return ReadText(impl_->component.Get(), L"Pattern"); }

Text RegExpObject::Replace(const Text& replacement) const
{
    const Impl& d = *impl_;
    Variant subject, with;
    SetText(subject, d.wide.units);
    SetText(with, Widen(replacement));
    Variant* args[] = {&subject, &with};
    Variant result;
    return TextOf(Request(d.component.Get(), L"Replace", DISPATCH_METHOD, args, 2, &result), result);
}

int32_t RegExpObject::MatchCount() const
{
    if (!impl_->matches) return 0;
    return NumberToInt(ReadNumber(impl_->matches.Get(), L"Count"));
}

Text RegExpObject::MatchText(int32_t i, int32_t* position) const
{
    const Impl& d = *impl_;
    if (position) *position = -1;
    const DispatchRef match = d.Match(i);
    if (!match) return Text();
    Text value = ReadText(match.Get(), L"Value");
    if (position) *position = d.wide.ByteOffset(ReadNumber(match.Get(), L"FirstIndex"));
    return value;
}

Text RegExpObject::SubMatchText(int32_t i, int32_t j, int32_t* position) const
{
    const Impl& d = *impl_;
    if (position) *position = -1;
    const DispatchRef match = d.Match(i);
    if (!match) return Text();
    const DispatchRef groups = ReadObject(match.Get(), L"SubMatches");
    Variant item;
    const HRESULT hr = GetItem(groups.Get(), static_cast<double>(j) - 1.0, item);
    if (FAILED(hr)) return Text();
    Text text = TextOf(hr, item);
    if (position) {
        const int32_t matchOffset = d.wide.ByteOffset(ReadNumber(match.Get(), L"FirstIndex"));
        *position = regexp_detail::GroupPosition(d.subject, matchOffset, text);
    }
    return text;
}

int32_t RegExpObject::SubMatchCount() const
{
    const DispatchRef first = impl_->Match(1);
    const DispatchRef groups = ReadObject(first.Get(), L"SubMatches");
    return NumberToInt(ReadNumber(groups.Get(), L"Count"));
}

}  // namespace zv
