/*
 * Gives dotted-path access to JSON trees and the lock-guarded tree that the whole process shares.
 * lookup walks a path one member at a time. The get and opt readers check the type of what lookup
 * finds and raise UnexpectedFault through mismatch, and setMember reaches the parent object
 * through getObject. LockedTree keeps a tree behind a recursive mutex, and its path readers run
 * the free functions inside read, so each result is copied out before the lock is released.
 */
#include "config/tree.h"

#include <cmath>

#include "config/json_encode.h"

namespace lumaport::config {

namespace {

constexpr std::string_view kTopLevel = "(top level)";

[[noreturn]] void mismatch(std::string_view path, const char* expected, const Tree* found) {
    throw UnexpectedFault::typeMismatch(std::string(path), expected, typeName(found));
}

// The object that holds the last member of `path`; every member on the way
// must be an object.
Tree& parentOf(Tree& root, std::string_view path) {
    // A path with no dot names a member of the root, which must then be an object.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        if (!root.is_object()) {
            mismatch(kTopLevel, "object", &root);
        }
        return root;
    }
    // Missing intermediate members are never created; getObject raises when the parent path is
    // absent or is not an object. The const_cast only gives back write access to a node inside the
    // non-const root.
    return const_cast<Tree&>(getObject(root, path.substr(0, dot)));
}

const Tree& require(const Tree& root, std::string_view path, Tree::value_t type, const char* expected) {
    const Tree* v = lookup(root, path);
    // A null member fails here as well, since null is a type of its own.
    if (v == nullptr || v->type() != type) {
        mismatch(path, expected, v);
    }
    return *v;
}

const Tree* optional(const Tree& root, std::string_view path, Tree::value_t type, const char* expected) {
    const Tree* v = lookup(root, path);
    // Absent and null are handled alike.
    if (v == nullptr || v->is_null()) {
        return nullptr;
    }
    if (v->type() != type) {
        mismatch(path, expected, v);
    }
    return v;
}

}  // namespace

std::string typeName(const Tree* value) {
    if (value == nullptr) {
        return "nil";
    }
    switch (value->type()) {
        case Tree::value_t::null:
            return "nil";
        case Tree::value_t::object:
            return "object";
        case Tree::value_t::array:
            return "array";
        case Tree::value_t::string:
            return "string";
        case Tree::value_t::boolean:
            return "bool";
        // All three number kinds share one name; binary and discarded values fall to the default.
        case Tree::value_t::number_integer:
        case Tree::value_t::number_unsigned:
        case Tree::value_t::number_float:
            return "number";
        default:
            return "binary";
    }
}

const Tree* lookup(const Tree& root, std::string_view path) {
    const Tree* node = &root;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = path.find('.', start);
        const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!node->is_object()) {
            // The fault names the prefix that should have been an object. Example: for "a.b" with
            // a string at a, the second pass has start 2 and reports "a", expected object, found
            // string. A failure at the root reports "(top level)".
            mismatch(start == 0 ? kTopLevel : path.substr(0, start - 1), "object", node);
        }
        auto it = node->find(key);
        if (dot == std::string_view::npos) {
            return it == node->end() ? nullptr : &*it;
        }
        // A missing member before the last one raises with "nil" instead of giving back nullptr;
        // only the final member may be absent.
        if (it == node->end()) {
            mismatch(path.substr(0, dot), "object", nullptr);
        }
        node = &*it;
        start = dot + 1;
    }
}

const Tree& getObject(const Tree& root, std::string_view path) {
    return require(root, path, Tree::value_t::object, "object");
}

const Tree& getArray(const Tree& root, std::string_view path) {
    return require(root, path, Tree::value_t::array, "array");
}

std::string getString(const Tree& root, std::string_view path) {
    return require(root, path, Tree::value_t::string, "string").get<std::string>();
}

double getNumber(const Tree& root, std::string_view path) {
    // Uses is_number instead of require because a member may hold any of three number kinds, such
    // as an integer stored by number(), and each of them reads back as a double.
    const Tree* v = lookup(root, path);
    if (v == nullptr || !v->is_number()) {
        mismatch(path, "number", v);
    }
    return v->get<double>();
}

bool getBool(const Tree& root, std::string_view path) {
    return require(root, path, Tree::value_t::boolean, "bool").get<bool>();
}

std::optional<std::string> optString(const Tree& root, std::string_view path) {
    const Tree* v = optional(root, path, Tree::value_t::string, "string");
    return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::optional<double> optNumber(const Tree& root, std::string_view path) {
    const Tree* v = lookup(root, path);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_number()) {
        mismatch(path, "number", v);
    }
    return v->get<double>();
}

std::optional<bool> optBool(const Tree& root, std::string_view path) {
    const Tree* v = optional(root, path, Tree::value_t::boolean, "bool");
    return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}

void setMember(Tree& root, std::string_view path, Tree value) {
    const std::size_t dot = path.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
    parentOf(root, path)[std::string(last)] = std::move(value);
}

Tree number(double value) {
    // 9.0e15 lies below 2^53, so every integral value under it converts to int64 exactly. Example:
    // 42.0 becomes the integer 42, while 2.5, NaN and 1e16 stay floats.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        return Tree(static_cast<std::int64_t>(value));
    }
    return Tree(value);
}

Arg toArg(const Tree& value) {
    if (value.is_string()) {
        return Arg(value.get<std::string>());
    }
    if (value.is_number()) {
        return Arg(value.get<double>());
    }
    if (value.is_boolean()) {
        return Arg(value.get<bool>());
    }
    // Null, arrays and objects are rendered as compact JSON, for example [1,"x"].
    return Arg(encodeCompact(value));
}

// mu_ is recursive, so a function passed to read or update can call other methods of the same
// LockedTree on the same thread without deadlocking.
Tree LockedTree::copy() const {
    std::lock_guard lock(mu_);
    return tree_;
}

void LockedTree::replace(Tree tree) {
    std::lock_guard lock(mu_);
    tree_ = std::move(tree);
    // Replacing counts as loading. set and update change the tree but leave loaded_ unchanged.
    loaded_ = true;
}

void LockedTree::unload() {
    std::lock_guard lock(mu_);
    tree_ = Tree::object();
    loaded_ = false;
}

bool LockedTree::loaded() const {
    std::lock_guard lock(mu_);
    return loaded_;
}

std::string LockedTree::getString(std::string_view path) const {
    return read([&](const Tree& t) { return config::getString(t, path); });
}
double LockedTree::getNumber(std::string_view path) const {
    return read([&](const Tree& t) { return config::getNumber(t, path); });
}
bool LockedTree::getBool(std::string_view path) const {
    return read([&](const Tree& t) { return config::getBool(t, path); });
}
// The lambda's deduced return type drops the reference that config::getObject returns, so the
// member is copied while the lock is still held.
Tree LockedTree::getObject(std::string_view path) const {
    return read([&](const Tree& t) { return config::getObject(t, path); });
}
Tree LockedTree::getArray(std::string_view path) const {
    return read([&](const Tree& t) { return config::getArray(t, path); });
}
std::optional<std::string> LockedTree::optString(std::string_view path) const {
    return read([&](const Tree& t) { return config::optString(t, path); });
}
std::optional<double> LockedTree::optNumber(std::string_view path) const {
    return read([&](const Tree& t) { return config::optNumber(t, path); });
}
std::optional<bool> LockedTree::optBool(std::string_view path) const {
    return read([&](const Tree& t) { return config::optBool(t, path); });
}
void LockedTree::set(std::string_view path, Tree value) {
    update([&](Tree& t) { setMember(t, path, std::move(value)); });
}

StrMap megerStrMap(const StrMap& x, const StrMap& y) {
    StrMap out = x;
    for (const auto& [k, v] : y) {
        out[k] = v;
    }
    return out;
}

bool contain(const Tree& obj, const Tree& target) {
    if (target.is_array()) {
        for (const auto& e : target) {
            // Numbers match by value across kinds, so an integer 3 stored by number() matches a
            // float 3.0 in the array. Other values must have the same type and be equal by the
            // library's comparison.
            const bool sameNumber = e.is_number() && obj.is_number() && e.get<double>() == obj.get<double>();
            if (sameNumber || (e.type() == obj.type() && e == obj)) {
                return true;
            }
        }
        return false;
    }
    if (target.is_object()) {
        // With an object target, only a string obj can match, and only as a key; any other target
        // gives false.
        return obj.is_string() && target.contains(obj.get<std::string>());
    }
    return false;
}

bool contain(const std::string& key, const StrMap& target) { return target.count(key) > 0; }

bool contain(const std::string& item, const std::vector<std::string>& target) {
    // Scans in order and stops at the first match; an empty vector gives false.
    for (const auto& e : target) {
        if (e == item) {
            return true;
        }
    }
    return false;
}

}  // namespace lumaport::config
