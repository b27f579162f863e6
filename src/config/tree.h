// The configuration tree: user.json, client.json and the replies of both APIs
// held as generic JSON values, every number a 64-bit float.
//
// Members are addressed by dotted key path ("Client.Rsync.Password"). Each
// read names the one type it requires; an absent member or one of another
// type raises UnexpectedFault.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fault.h"
#include "base/format.h"

namespace lumaport::config {

using Tree = nlohmann::json;
using StrMap = std::map<std::string, std::string>;

// Type names used in fault texts: object, array, string, number, bool, and
// nil for null or a missing member (nullptr).
std::string typeName(const Tree* value);

// The member at `path`, or nullptr when the last member is absent. Every
// member before the last must be an object, else UnexpectedFault.
const Tree* lookup(const Tree& root, std::string_view path);

// Required reads: absent, null or another type raise UnexpectedFault.
const Tree& getObject(const Tree& root, std::string_view path);
const Tree& getArray(const Tree& root, std::string_view path);
std::string getString(const Tree& root, std::string_view path);
double getNumber(const Tree& root, std::string_view path);
bool getBool(const Tree& root, std::string_view path);

// Optional reads: absent or null give nullopt; another type raises.
std::optional<std::string> optString(const Tree& root, std::string_view path);
std::optional<double> optNumber(const Tree& root, std::string_view path);
std::optional<bool> optBool(const Tree& root, std::string_view path);

// Sets the member at `path`; every member before the last must be an object.
void setMember(Tree& root, std::string_view path, Tree value);

// A number as a JSON integer value when it is integral (how the program
// stores Progress and Count), so that it is written without a decimal point.
Tree number(double value);

// A tree value rendered for a message: strings as they are, anything else as
// compact JSON text.
Arg toArg(const Tree& value);

// One process-wide tree with the one lock that guards it. Reads copy out
// under the lock; nothing hands out a reference that outlives it.
class LockedTree {
public:
    Tree copy() const;
    void replace(Tree tree);
    // Back to the empty tree that nothing has loaded yet (tests).
    void unload();
    bool loaded() const;

    // f runs under the lock; what it gives back is copied out (a reference
    // into the tree must not outlive the lock).
    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mu_);
        return f(static_cast<const Tree&>(tree_));
    }
    template <class F>
    auto update(F&& f) {
        std::lock_guard lock(mu_);
        return f(tree_);
    }

    std::string getString(std::string_view path) const;
    double getNumber(std::string_view path) const;
    bool getBool(std::string_view path) const;
    Tree getObject(std::string_view path) const;
    Tree getArray(std::string_view path) const;
    std::optional<std::string> optString(std::string_view path) const;
    std::optional<double> optNumber(std::string_view path) const;
    std::optional<bool> optBool(std::string_view path) const;
    void set(std::string_view path, Tree value);

private:
    mutable std::recursive_mutex mu_;
    Tree tree_ = Tree::object();
    bool loaded_ = false;
};

// A new map with every entry of x and then of y; y wins on equal keys.
StrMap megerStrMap(const StrMap& x, const StrMap& y);

// True when `target` is an array holding an element equal in type and value
// to `obj`, or an object having `obj` as a key.
bool contain(const Tree& obj, const Tree& target);
bool contain(const std::string& key, const StrMap& target);
bool contain(const std::string& item, const std::vector<std::string>& target);

}  // namespace lumaport::config
