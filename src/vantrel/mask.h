// Agent documents as log lines may show them: secrets masked.
#pragma once

#include <string>
#include <string_view>

namespace dravik::vantrel {

// The document with the text of every element whose name looks secret, and of every element
// whose "name" attribute looks secret (a configuration "value" item), replaced; attributes whose
// names look secret are replaced too. A text that is not XML is replaced whole.
std::string MaskXMLSecrets(std::string_view xml);

}  // namespace dravik::vantrel
