// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/role.h"

template korvel::Status korvel::json::Unmarshal(
    std::string_view, std::map<std::string, korvel::json::RawJson, std::less<void>>*);
template std::string korvel::json::Marshal(bool const&);
template std::string korvel::json::Marshal(boost::json::value const&);
template std::string korvel::json::Marshal(std::map<std::string, boost::json::value> const&);
template std::string korvel::json::Marshal(
    std::map<std::string, korvel::json::RawJson, std::less<void>> const&);
template std::string korvel::json::Marshal(std::map<std::string, std::string> const&);
template std::string korvel::json::Marshal(std::string const&);
template std::string korvel::json::Marshal(std::string_view const&);
template std::string korvel::json::Marshal(std::vector<unsigned char> const&);
template void korvel::json::Write(korvel::json::Writer&, boost::json::value const&);

template std::string korvel::json::Marshal(std::map<std::string, std::vector<std::string>> const&);
template std::string korvel::json::Marshal(std::vector<korvel::json::RawJson> const&);
template std::string korvel::json::Marshal(
    std::vector<std::vector<std::vector<unsigned char>>> const&);

template std::string korvel::json::Marshal(korvel::json::RawJson const&);
template std::string korvel::json::Marshal(long const&);
template std::string korvel::json::Marshal(std::map<std::string, long> const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, std::vector<unsigned char>*);
template std::string korvel::json::Marshal(
    std::chrono::time_point<std::chrono::_V2::system_clock,
                            std::chrono::duration<long, std::ratio<1l, 1000000l>>> const&);
template std::string korvel::json::Marshal(std::map<std::string, int> const&);
template std::string korvel::json::Marshal(
    std::map<std::string, std::vector<korvel::IPAddr>> const&);
template std::string korvel::json::Marshal(std::optional<int> const&);
template std::string korvel::json::Marshal(std::vector<int> const&);

template std::string korvel::json::Marshal(std::vector<korvel::Role> const&);

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                std::map<std::string, std::vector<std::string>>*);
template korvel::Status korvel::json::Unmarshal(std::string_view, std::string*);
