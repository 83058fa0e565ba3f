// The API documentation kept inside the program: the two OpenAPI documents, the two pages that
// show them, the style sheets, scripts and images the pages load, and the service's icon. Each
// holds the file's bytes for the life of the process.
#pragma once

#include <string_view>

namespace dravik::docs {

extern const std::string_view& OpenAPI;         // public OpenAPI document, YAML, with placeholders
extern const std::string_view& Private;         // private OpenAPI document, YAML, with placeholders
extern const std::string_view& Index;           // public documentation page, HTML
extern const std::string_view& IndexPrivate;    // private documentation page, HTML
extern const std::string_view& IndexCSS;        // the viewer's style sheet
extern const std::string_view& IndexCSSCustom;  // the pages' own style sheet
extern const std::string_view& Bootstrap;       // Bootstrap script, minified
extern const std::string_view& BootstrapMap;    // the file served for Bootstrap's source map
extern const std::string_view& JQuery;          // jQuery script, minified
extern const std::string_view& Logo;            // pictogram in one colour for a dark background, SVG
extern const std::string_view& Icon;            // ICO with 48, 32 and 16 pixel 32-bit images

// The placeholders each OpenAPI document holds once.
inline constexpr std::string_view PlaceholderServer = "{{SERVER}}";
inline constexpr std::string_view PlaceholderVersion = "{{VERSION}}";

}  // namespace dravik::docs
