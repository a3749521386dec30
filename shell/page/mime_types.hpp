#pragma once
// Content types of the files the page is built from.
#include <string_view>

namespace vardel::shell::page {

// The content type served for a file of the page, chosen by its extension
// (case-insensitive); unknown extensions are served as opaque bytes.
std::string_view mime_type_for(std::string_view path);

}  // namespace vardel::shell::page
