// Escaping text for XML: the SSML the speech services read is built by hand in two places.
#pragma once

#include <string>
#include <string_view>

// Replaces the five characters XML reserves (& < > " ') by their entities; every other byte is kept as is.
std::string xml_escape(std::string_view text);
