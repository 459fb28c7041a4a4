// Media types and their parameters, as Content-Type and Content-Disposition values hold them.

#include "net/media_type.hpp"

#include "net/http.hpp"

namespace kestrane::net {

std::string mediaType(std::string_view value) {
  return toLower(trimBlanks(value.substr(0, value.find(';'))));
}

std::string mediaParam(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos) {
    std::size_t eq = value.find('=', i + 1);
    if (eq == std::string_view::npos) return {};
    std::string_view key = trimBlanks(value.substr(i + 1, eq - i - 1));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string param;
    if (j < value.size() && value[j] == '"') {
      // A quoted string (RFC 9110, section 5.6.4); an unterminated one runs to the end.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        param.push_back(value[j]);
      }
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      param = trimBlanks(value.substr(j, i == std::string_view::npos ? i : i - j));
    }
    if (equalsFold(key, name)) return param;
  }
  return {};
}

}  // namespace kestrane::net
