// What the compiler registers destructors of static objects with, for a program that no C
// runtime starts. The initializers that would call it never run, and a destructor of the
// library's that does not run changes nothing for a process that ends. A file of its own: the
// C runtime's headers declare atexit as an import.
extern "C" int __cdecl atexit(void(__cdecl*)(void))
{
    return 0;
}
