#pragma once
// UTF-8 helpers for texts that come from the file system or from pages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace karvo {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD, as path texts are shown.
std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Decodes the next scalar value of valid UTF-8 at `pos`, advancing it.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);
// The same for any bytes: an invalid sequence reads as one U+FFFD, exactly as
// lossy_utf8 writes it. Reads only the bytes of the one sequence.
char32_t next_code_point_lossy(std::string_view bytes, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string ascii_lowercase(std::string_view text);

}  // namespace karvo
