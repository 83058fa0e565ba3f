/*
 * Binds the embedded documentation files, which are global string views from the generated
 * headers, to the names that docs.h declares. Each name is a reference, so neither the view nor
 * its bytes are copied.
 */
#include "docs/docs.h"

#include "embedded/dravik_docs_Bootstrap.h"
#include "embedded/dravik_docs_BootstrapMap.h"
#include "embedded/dravik_docs_Icon.h"
#include "embedded/dravik_docs_Index.h"
#include "embedded/dravik_docs_IndexCSS.h"
#include "embedded/dravik_docs_IndexCSSCustom.h"
#include "embedded/dravik_docs_IndexPrivate.h"
#include "embedded/dravik_docs_JQuery.h"
#include "embedded/dravik_docs_Logo.h"
#include "embedded/dravik_docs_OpenAPI.h"
#include "embedded/dravik_docs_Private.h"

namespace dravik::docs {

// References bind to the embedded views at load time, whatever order the views are built in.
const std::string_view& OpenAPI = ::dravik_docs_OpenAPI;
// The global symbol must itself be a std::string_view. One of another type would bind to a
// converted temporary instead of to the symbol.
const std::string_view& Private = ::dravik_docs_Private;
const std::string_view& Index = ::dravik_docs_Index;
const std::string_view& IndexPrivate = ::dravik_docs_IndexPrivate;
const std::string_view& IndexCSS = ::dravik_docs_IndexCSS;
const std::string_view& IndexCSSCustom = ::dravik_docs_IndexCSSCustom;
const std::string_view& Bootstrap = ::dravik_docs_Bootstrap;
const std::string_view& BootstrapMap = ::dravik_docs_BootstrapMap;
const std::string_view& JQuery = ::dravik_docs_JQuery;
const std::string_view& Logo = ::dravik_docs_Logo;
const std::string_view& Icon = ::dravik_docs_Icon;

}  // namespace dravik::docs
