// Go-style quoting (strconv.Quote): the text in double quotes, with quotes,
// backslashes and control characters escaped (\a \b \f \n \r \t \v, \xNN,
// \uNNNN, \UNNNNNNNN), bytes that are not valid UTF-8 as \xNN, and printable
// Unicode kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

std::string GoQuote(std::string_view text);

}  // namespace nimbrel
