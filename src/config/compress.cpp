/*
 * Reads and clears the rsync compression setting in a client configuration tree. readCompress maps
 * the setting to on, off or choose, readCompressChoice gives the stored outcome of choose, and
 * forgetCompressChoice removes that outcome.
 */
#include "config/compress.h"

namespace lumaport::config {

Compress readCompress(const Tree& clientConfig) {
    const Tree* value = lookup(clientConfig, kCompressKey);
    if (value == nullptr || value->is_null()) {
        return Compress::on;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? Compress::on : Compress::off;
    }
    if (value->is_string() && value->get<std::string>() == "auto") {
        return Compress::choose;
    }
    // A number, an object or any text other than "auto" ends here, so "yes" throws rather than
    // being read as on.
    throw UnexpectedFault::typeMismatch(kCompressKey, "bool", typeName(value));
}

std::optional<bool> readCompressChoice(const Tree& clientConfig) {
    const Tree* value = lookup(clientConfig, kCompressChoiceKey);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const std::string choice = value->get<std::string>();
    if (choice == "on" || choice == "off") {
        return choice == "on";
    }
    return std::nullopt;
}

void forgetCompressChoice(Tree& clientConfig) {
    const Tree* rsync = lookup(clientConfig, "Client.Rsync");
    // Checked first, so that a tree without an object at Client.Rsync is left untouched.
    if (rsync != nullptr && rsync->is_object() && rsync->contains("CompressChoice")) {
        clientConfig["Client"]["Rsync"].erase("CompressChoice");
    }
}

}  // namespace lumaport::config
