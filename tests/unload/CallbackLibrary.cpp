// A DLL that links the library and makes a callback, for CallbackUnloadTest.cpp.
#include <Thunk/Callback.h>

extern "C" __declspec(dllexport) int MakeAndDestroyACallback(int value)
{
    Thunk::Callback<int __cdecl(int)> callback([](int a) { return a * 2; });
    return callback.get()(value);
}
