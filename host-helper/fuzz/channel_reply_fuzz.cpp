// The front-end channel's reply reader: any bytes either parse as one JSON value or raise
// the parse error; the members a reply is read for decode within their bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "helper/json_line.h"

namespace Helper = Quillmoor::Agent::Host::Helper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const Helper::JsonReply reply = Helper::JsonReply::Parse(data, size);
        for (const char* name : {"id", "ok", "password", "secret", "error", "type", "challenge"}) {
            if (auto v = reply.Member(name); v && (v->Begin > v->End || v->End > size)) __builtin_trap();
            if (auto s = reply.StringMember(name)) {
                std::vector<unsigned char> out(s->End - s->Begin + 1);
                if (reply.DecodeString(*s, out.data()) > s->End - s->Begin) __builtin_trap();
                (void)reply.DecodeString(*s);
            }
            (void)reply.IsTrue(name);
        }
    } catch (const Helper::JsonParseError&) {
    }
    return 0;
}
