#pragma once

#include <array>

namespace kptest {

// A DESTINO as a producer writes it, the Add55 setting and the WhatsApp address it goes to.
// Shared by the model's tests and the drop folder's, which must build the same address.
struct AddressCase {
  const char* name;
  const char* destino;
  bool add55;
  const char* address;
};

inline constexpr std::array<AddressCase, 13> kAddressCases{{
    {"international13", "+55 (11) 99999-8888", true, "5511999998888@c.us"},
    {"international12", "55 11 3333-4444", true, "551133334444@c.us"},
    {"mobileWithAreaCode", "(11) 99999-8888", true, "5511999998888@c.us"},
    {"landlineWithAreaCode", "11 3333-4444", true, "551133334444@c.us"},
    // Area code 55 (Rio Grande do Sul) is not the country code.
    {"areaCode55Mobile", "55 99999-8888", true, "5555999998888@c.us"},
    {"areaCode55Landline", "55 3333-4444", true, "555533334444@c.us"},
    {"thirteenNot55", "44 20 7946 0958 1", true, "554420794609581@c.us"},
    {"twelveNot55", "4420 7946 0958", true, "55442079460958@c.us"},
    {"eightDigits", "9999-8888", true, "5599998888@c.us"},
    {"fourteenWith55", "55 11 99999-88887", true, "5555119999988887@c.us"},
    {"oneDigit", "5", true, "555@c.us"},
    {"add55Off13", "+55 (11) 99999-8888", false, "5511999998888@c.us"},
    {"add55Off11", "(11) 99999-8888", false, "11999998888@c.us"},
}};

}  // namespace kptest
