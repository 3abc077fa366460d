/*
 * Computes small results from one stored integer and the arguments, printing them on std::cout as
 * it goes, so a wrong object or argument would show in the text as well as in the result. Fun4
 * prints nothing: it returns its arguments together with m_v in a Bundle. After construction Fun3
 * alone changes m_v, and later calls compute with the value it stored.
 */
#include "Test.h"

#include <iostream>
#include <utility>

namespace {

// The sums and the product wrap around modulo 2^32, as 32-bit two's complement arithmetic
// does: they are computed unsigned, where overflow is defined, and converted back.
std::int32_t Wrap(std::uint32_t value)
{
    return static_cast<std::int32_t>(value);
}

std::uint32_t U(std::int32_t value)
{
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Bundle& bundle)
{
    return out << "char = " << bundle.c << " short = " << bundle.s << " int = " << bundle.i
               << " long  = " << bundle.l << " double = " << bundle.d;
}

Test::Test(std::string name, int v) : m_v(v), m_name(std::move(name)) {}

double DEMO_MEMBER_CONVENTION Test::Fun1(int a, int b)
{
    std::cout << m_name << ".Fun1(" << a << "," << b << "); this->m_v=" << m_v << std::endl;
    // The sum wraps as a 32-bit integer before it becomes a double. With m_v = 4, a = 2 and b = 3
    // it is 4 + 4 + 9 = 17.
    const double r = Wrap(U(m_v) + 2 * U(a) + 3 * U(b));
    std::cout << m_v << "*1+" << a << "*2+" << b << "*3=" << r << std::endl;
    std::cout << "after calling m_v=" << m_v << std::endl;
    return r;
}

int DEMO_MEMBER_CONVENTION Test::Fun2(int a, int b, int c)
{
    std::cout << m_name << ".Fun2(" << a << "," << b << "," << c << "); this->m_v=" << m_v
              << std::endl;
    const std::int32_t t = Wrap(U(m_v) + U(a) + U(b) + U(c));
    std::cout << m_v << "+" << a << "+" << b << "+" << c << "=" << t << std::endl;
    std::cout << "after calling m_v=" << m_v << std::endl;
    return t;
}

void DEMO_MEMBER_CONVENTION Test::Fun3(int a)
{
    std::cout << m_name << ".Fun3(" << a << "); m_v=" << m_v << std::endl;
    m_v = a;
    std::cout << "after calling m_v=" << m_v << std::endl;
    std::cout << std::endl;
}

#if defined(_MSC_VER)
Bundle DEMO_MEMBER_CONVENTION Test::Fun4(char c, short s, long l, double d)
{
    return Bundle{c, s, m_v, l, d};
}
#else
Bundle* DEMO_MEMBER_CONVENTION Test::Fun4(Bundle* result, char c, short s, long l, double d)
{
    *result = Bundle{c, s, m_v, l, d};
    return result;
}
#endif

int DEMO_MEMBER_CONVENTION Test::Fun5(int a)
{
    std::cout << m_name << ".Fun5(" << a << "); this->m_v=" << m_v << std::endl;
    // The low 32 bits of a product are the same signed or unsigned: 4 * 2147483647 is 0x1FFFFFFFC,
    // which keeps 0xFFFFFFFC, that is -4.
    const std::int32_t p = Wrap(U(m_v) * U(a));
    std::cout << m_v << "*" << a << "=" << p << std::endl;
    std::cout << "after calling m_v=" << m_v << std::endl;
    return p;
}
