// The thunk library: a member function of one object, called through a plain function pointer.
//
//   Thunk::Varrow   __stdcall function  -> __stdcall member            12 bytes
//   Thunk::Kelvane  __stdcall function  -> __thiscall member           10 bytes
//   Thunk::Ostrel   __cdecl function    -> __cdecl or __stdcall member 23 bytes
//   Thunk::Pimbrel  __cdecl function    -> __thiscall member           23 bytes
#pragma once

#include "detail/X86Only.h"

#include "BranchTarget.h"
#include "ExecutableMemory.h"
#include "Kelvane.h"
#include "MethodEntry.h"
#include "Ostrel.h"
#include "Pimbrel.h"
#include "Varrow.h"
