#include "services/engine_error.h"

namespace quillmere::production {

std::string describe(const apple::EngineError& error) {
    std::string out(kModuleName);
    out.append(".EngineError.");
    switch (error.kind) {
        case apple::EngineError::Kind::Busy:
            out.append("Busy");
            return out;
        case apple::EngineError::Kind::InvalidInput:
            out.append("InvalidInput");
            break;
        case apple::EngineError::Kind::Operation:
            out.append("Operation");
            break;
    }
    out.append("(message: \"");
    for (const char c : error.message) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: out.push_back(c);
        }
    }
    out.append("\")");
    return out;
}

}  // namespace quillmere::production
