#pragma once
// Entity tags as HTTP defines them: "opaque" or W/"opaque", where the opaque
// part holds only visible ASCII other than the double quote, or non-ASCII
// text; never a control character, CR or LF.

#include <string_view>

namespace halvern::transfers {

// A strong tag: a double quote, tag characters, a double quote.
bool IsWellFormedStrongEntityTag(std::string_view text);
// A strong tag, or one prefixed with "W/".
bool IsWellFormedEntityTag(std::string_view text);

}  // namespace halvern::transfers
