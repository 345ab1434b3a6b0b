// Share links ("vless://", "vmess://", "trojan://", "ss://", "socks://", "hysteria2://", "hy2://")
// turned into outbound objects of the core's configuration document.
//
// ConvertShareLinks takes a text of one or more links, one per line, and returns
// {"outbounds": [...]} with one outbound per link in the order of the text. Blank lines are
// skipped; any other line must be a link that converts, or the whole text fails (nothing is
// dropped in silence). The rules, key by key, are written down in libvela/README.md.
//
// Every input is treated as hostile: the text and each link have bounded lengths, values are
// checked before they reach the document, and a converted outbound of a protocol the core
// carries is built by the core's own configuration loader before it is returned.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <string_view>

#include "core/common/errors/result.h"

namespace kh::vela {

inline constexpr size_t kMaxShareLinkText = 1u << 20;  // bytes of the whole text
inline constexpr size_t kMaxShareLink = 16u << 10;     // bytes of one link

// {"outbounds": [...]} for the links of `text`. Errors carry the component "libvela"; with more
// than one link in the text the message starts with "line N: ".
Result<boost::json::object> ConvertShareLinks(std::string_view text);

}  // namespace kh::vela
