// COM result codes: the severity bit, the facility and the code packed into
// one 32-bit value, with the codes the suite's COM code and its hosts use.
// (The DirectShow codes, VFW_*, come with the DirectShow stand-in.)
#pragma once

#include "win32/types.h"

using SCODE = LONG;

// Tests only the sign, so S_FALSE (1) and OLEOBJ_S_INVALIDVERB pass just as S_OK does. Where a
// method uses S_FALSE to say "no", the caller must compare with S_OK instead.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The severity lands in bit 31, the sign bit of an HRESULT, which is why the sign tests of
// SUCCEEDED and FAILED are enough.
inline constexpr ULONG SEVERITY_SUCCESS = 0;
inline constexpr ULONG SEVERITY_ERROR = 1;
inline constexpr ULONG FACILITY_NULL = 0;
inline constexpr ULONG FACILITY_RPC = 1;
inline constexpr ULONG FACILITY_DISPATCH = 2;
inline constexpr ULONG FACILITY_ITF = 4;
inline constexpr ULONG FACILITY_WIN32 = 7;

// For example, severity 1, facility 7 and code 5 give 0x80000000 | 0x00070000 | 0x0005 =
// 0x80070005, which is E_ACCESSDENIED.
inline constexpr HRESULT MAKE_HRESULT(ULONG severity, ULONG facility, ULONG code)
{
    // The fields are joined as ULONG, so moving a 1 into bit 31 is plain unsigned arithmetic; the
    // cast then turns the result negative. The masks keep an oversized facility or code from
    // spilling into the neighbouring field.
    return static_cast<HRESULT>((severity << 31) | ((facility & 0x1FFF) << 16) | (code & 0xFFFF));
}
inline constexpr ULONG HRESULT_CODE(HRESULT hr) { return static_cast<ULONG>(hr) & 0xFFFF; }
// The shift is done on the unsigned value so that no sign bits are dragged in, and the mask drops
// the severity. For 0x80040154 the shift gives 0x8004 and the mask leaves 4, FACILITY_ITF.
inline constexpr ULONG HRESULT_FACILITY(HRESULT hr) { return (static_cast<ULONG>(hr) >> 16) & 0x1FFF; }
inline constexpr ULONG HRESULT_SEVERITY(HRESULT hr) { return (static_cast<ULONG>(hr) >> 31) & 1; }

// A Win32 error code as a failure result; 0 (and anything already negative)
// passes through.
inline constexpr HRESULT HRESULT_FROM_WIN32(LONG error)
{
    // Since negative values pass through, converting twice does no harm. Error 87 becomes
    // 0x80070057, which equals E_INVALIDARG. A positive success code must not be passed in:
    // S_FALSE would come out as the failure 0x80070001. Only the low 16 bits of the error survive.
    return error <= 0 ? static_cast<HRESULT>(error) : MAKE_HRESULT(SEVERITY_ERROR, FACILITY_WIN32, static_cast<ULONG>(error));
}

namespace com::detail {
// Values from 0x80000000 up do not fit a signed 32-bit integer, so the failure codes are written
// unsigned and cast here, at compile time, to the negative HRESULT with the same bits.
inline constexpr HRESULT Code(std::uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace com::detail

inline constexpr HRESULT S_OK = 0;
// A success with a second meaning, as when CoInitialize finds the thread already initialised; that
// call still counts and needs its own CoUninitialize.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT NOERROR = 0;

inline constexpr HRESULT E_NOTIMPL = com::detail::Code(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = com::detail::Code(0x80004002);
inline constexpr HRESULT E_POINTER = com::detail::Code(0x80004003);
inline constexpr HRESULT E_ABORT = com::detail::Code(0x80004004);
inline constexpr HRESULT E_FAIL = com::detail::Code(0x80004005);
inline constexpr HRESULT E_PENDING = com::detail::Code(0x8000000A);
inline constexpr HRESULT E_UNEXPECTED = com::detail::Code(0x8000FFFF);
// This and the next three carry FACILITY_WIN32, so they equal the converted Win32 errors 5, 6, 14
// and 87, and one comparison catches both origins.
inline constexpr HRESULT E_ACCESSDENIED = com::detail::Code(0x80070005);
inline constexpr HRESULT E_HANDLE = com::detail::Code(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = com::detail::Code(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = com::detail::Code(0x80070057);

// A failure, so the call that returned it must not be paired with CoUninitialize; ComScope relies
// on this.
inline constexpr HRESULT RPC_E_CHANGED_MODE = com::detail::Code(0x80010106);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = com::detail::Code(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = com::detail::Code(0x80040111);
inline constexpr HRESULT CLASS_E_NOTLICENSED = com::detail::Code(0x80040112);

inline constexpr HRESULT REGDB_E_READREGDB = com::detail::Code(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = com::detail::Code(0x80040151);
inline constexpr HRESULT REGDB_E_KEYMISSING = com::detail::Code(0x80040152);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = com::detail::Code(0x80040154);
inline constexpr HRESULT REGDB_E_IIDNOTREG = com::detail::Code(0x80040155);

// Self-registration failures (a server's DllRegisterServer/DllUnregisterServer).
inline constexpr HRESULT SELFREG_E_TYPELIB = com::detail::Code(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = com::detail::Code(0x80040201);

// Connection points (the same facility and numbers as the self-registration
// codes: the meaning depends on the interface that returned them).
inline constexpr HRESULT CONNECT_E_NOCONNECTION = com::detail::Code(0x80040200);
// Equal to SELFREG_E_CLASS, as CONNECT_E_NOCONNECTION is to SELFREG_E_TYPELIB, so one switch
// cannot have case labels for both names of a pair.
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = com::detail::Code(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = com::detail::Code(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = com::detail::Code(0x80040203);

inline constexpr HRESULT CO_E_NOTINITIALIZED = com::detail::Code(0x800401F0);
inline constexpr HRESULT CO_E_ALREADYINITIALIZED = com::detail::Code(0x800401F1);
inline constexpr HRESULT CO_E_CLASSSTRING = com::detail::Code(0x800401F3);
inline constexpr HRESULT CO_E_IIDSTRING = com::detail::Code(0x800401F4);
inline constexpr HRESULT CO_E_DLLNOTFOUND = com::detail::Code(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = com::detail::Code(0x800401F9);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = com::detail::Code(0x800401FD);

inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = com::detail::Code(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = com::detail::Code(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = com::detail::Code(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = com::detail::Code(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = com::detail::Code(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = com::detail::Code(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = com::detail::Code(0x80020008);
// The details travel in the caller's EXCEPINFO, not in this code.
inline constexpr HRESULT DISP_E_EXCEPTION = com::detail::Code(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = com::detail::Code(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = com::detail::Code(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = com::detail::Code(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = com::detail::Code(0x8002000F);

// Still FACILITY_DISPATCH: the 8 in 0x801C is the top bit of the 16-bit code, not part of the
// facility.
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = com::detail::Code(0x8002801C);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = com::detail::Code(0x8002801D);
