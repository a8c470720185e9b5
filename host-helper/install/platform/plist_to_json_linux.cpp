#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "install/platform/bundle_tools.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct Unconvertible {};

std::string TakeString(char* value) {
    std::string text = value ? value : "";
    free(value);
    return text;
}

// JSON has no dates, data or keyed-archive ids; the converter refuses those as plutil does.
nlohmann::json ToJson(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        nlohmann::json object = nlohmann::json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        const std::unique_ptr<void, decltype(&free)> iter_owner(iter, &free);
        while (true) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            std::string name = TakeString(key);
            if (!value) break;
            object[name] = ToJson(value);
        }
        return object;
    }
    case PLIST_ARRAY: {
        nlohmann::json array = nlohmann::json::array();
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            array.push_back(ToJson(plist_array_get_item(node, i)));
        }
        return array;
    }
    case PLIST_STRING: {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        return TakeString(value);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    default:
        throw Unconvertible{};
    }
}

MacToolResult Failure(const std::string& message) { return {1, "", message}; }

}  // namespace

MacToolResult PlistToJsonStandIn(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5 || arguments[0] != "-convert" || arguments[1] != "json" ||
        arguments[2] != "-o" || arguments[3] != "-") {
        return Failure("unrecognized arguments");
    }
    const std::string& path = arguments[4];
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    if (!file || !(bytes << file.rdbuf())) {
        return Failure(path + ": file does not exist or is not readable or is not a regular file");
    }
    const std::string data = bytes.str();
    plist_t root = nullptr;
    if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    PlistPtr owner(root);
    if (!root) return Failure(path + ": Property List error: the data is not a property list");
    try {
        return {0, ToJson(root).dump(), ""};
    } catch (const Unconvertible&) {
        return Failure(path + ": invalid object in plist for destination format");
    } catch (const nlohmann::json::exception&) {
        return Failure(path + ": invalid object in plist for destination format");
    }
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
