# Builds a documentation page from the template: the viewer's bundle and standalone preset are
# inlined unchanged, and the page's document URL and viewer options filled in.
#   cmake -DTEMPLATE=... -DBUNDLE=... -DPRESET=... -DDOCUMENT_URL=... -DCOLLAPSE_MODELS=ON|OFF -DOUT=... -P BuildPage.cmake
cmake_minimum_required(VERSION 3.20)
file(READ ${TEMPLATE} page)
# The public page shows the schema models collapsed at first.
set(VIEWER_OPTIONS "")
if(COLLAPSE_MODELS)
  set(VIEWER_OPTIONS ",\n        defaultModelsExpandDepth: 0")
endif()
file(READ ${BUNDLE} bundle)
file(READ ${PRESET} preset)
# The template's markers are replaced one by one, the inlined scripts last, so that text inside
# them that looks like a marker is left alone.
string(REPLACE "@DOCUMENT_URL@" "${DOCUMENT_URL}" page "${page}")
string(REPLACE "@VIEWER_OPTIONS@" "${VIEWER_OPTIONS}" page "${page}")
string(FIND "${page}" "@SWAGGER_UI_BUNDLE@" at)
string(SUBSTRING "${page}" 0 ${at} head)
math(EXPR rest_at "${at} + 19")
string(SUBSTRING "${page}" ${rest_at} -1 page)
string(FIND "${page}" "@SWAGGER_UI_STANDALONE_PRESET@" at)
string(SUBSTRING "${page}" 0 ${at} middle)
math(EXPR rest_at "${at} + 30")
string(SUBSTRING "${page}" ${rest_at} -1 tail)
file(WRITE ${OUT} "${head}")
file(APPEND ${OUT} "${bundle}")
file(APPEND ${OUT} "${middle}")
file(APPEND ${OUT} "${preset}")
file(APPEND ${OUT} "${tail}")
