// The four exact thunk classes of 32-bit x86, each behind a plain function pointer:
//
//   Thunk::Varrow   __stdcall pointer -> __stdcall member
//   Thunk::Kelvane  __stdcall pointer -> __thiscall member
//   Thunk::Ostrel   __cdecl pointer   -> __cdecl (or __stdcall) member
//   Thunk::Pimbrel  __cdecl pointer   -> __thiscall member
//
// A thunk is a few bytes of machine code holding an object and a member's entry address; its
// own address is the function pointer. It needs no allocation and no library call to bind.
//
// What to know:
//  - Nothing is checked. The member's convention must be the one its class serves, and the
//    pointer must have the member's parameters and result; a mismatch corrupts the stack.
//    Thunk::Callback (<Thunk/Callback.h>) checks the types and works on x64 and ARM64 too.
//  - A thunk runs where it lies: declare static thunks THUNK_EXECUTABLE and call
//    MakeStaticThunksExecutable() once, before the first call through one of them. (Thunks made
//    at run time go into pages from Thunk::AllocateExecutable, with placement new.)
//  - An Ostrel or a Pimbrel must not be entered again while a call through it is running.
#include <cstdio>

#include <Thunk/Thunks.h>

class Account {
public:
    int __stdcall Deposit(int amount) { return m_balance += amount; }
    int __thiscall Withdraw(int amount, int fee) { return m_balance -= amount + fee; }
    int __cdecl AddInterest(int percent) { return m_balance += m_balance * percent / 100; }
    int __thiscall Balance() const { return m_balance; }

private:
    int m_balance = 0;
};

THUNK_EXECUTABLE Thunk::Varrow g_deposit;
THUNK_EXECUTABLE Thunk::Kelvane g_withdraw;
THUNK_EXECUTABLE Thunk::Ostrel g_addInterest;
THUNK_EXECUTABLE Thunk::Pimbrel g_balance;

int main()
{
    if (!Thunk::MakeStaticThunksExecutable()) {
        std::printf("the thunks cannot be made executable\n");
        return 1;
    }

    Account account;
    g_deposit.SetObject(&account);
    g_deposit.SetMethod(Thunk::MethodEntry(&Account::Deposit));
    g_withdraw.SetObject(&account);
    g_withdraw.SetMethod(Thunk::MethodEntry(&Account::Withdraw));
    g_addInterest.SetObject(&account);
    g_addInterest.SetMethod(Thunk::MethodEntry(&Account::AddInterest));
    g_balance.SetObject(&account);
    g_balance.SetMethod(Thunk::MethodEntry(&Account::Balance));

    // What a C interface would be handed: plain function pointers, without `this`.
    const auto deposit = reinterpret_cast<int(__stdcall*)(int)>(&g_deposit);
    const auto withdraw = reinterpret_cast<int(__stdcall*)(int, int)>(&g_withdraw);
    const auto addInterest = reinterpret_cast<int(__cdecl*)(int)>(&g_addInterest);
    const auto balance = reinterpret_cast<int(__cdecl*)()>(&g_balance);

    std::printf("Varrow   deposit(200)     -> %d\n", deposit(200));
    std::printf("Kelvane  withdraw(40, 2)  -> %d\n", withdraw(40, 2));
    std::printf("Ostrel   addInterest(50)  -> %d\n", addInterest(50));
    std::printf("Pimbrel  balance()        -> %d\n", balance());
    std::printf("account.Balance()         -> %d\n", account.Balance());
    return 0;
}
