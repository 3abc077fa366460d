// A class's name as MSVC's run-time type information gives it: "class Thunk::Varrow".
#pragma once

#include <string>
#include <typeinfo>

std::string ReadableName(const std::type_info& type);
