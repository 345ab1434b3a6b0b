// Country flags: the countries whose flag images the client ships, and the country named by a
// leading flag emoji in a server's name ("🇩🇪 Berlin").
#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace kh::client {

// Upper-case code and flag asset name of every country with a flag image, in code order.
const QList<std::pair<QString, QString>>& countryFlagTable();

// "assets/images/flags/<name>.svg" for a known code in any case; absent for an absent, empty or
// unknown code.
std::optional<QString> countryFlagAsset(const std::optional<QString>& code);

// The code of the flag formed by the text's first two code points when both are regional
// indicator symbols and the country has a flag image; absent otherwise.
std::optional<QString> extractLeadingCountryCode(const std::optional<QString>& text);

}  // namespace kh::client
