/*
 * Tests the dotted-path accessors on a config tree. Typed reads throw UnexpectedFault naming the
 * path, the type found and the type wanted, while optional reads return nullopt for an absent or
 * null member, and setMember writes nested members. It also covers the StrMap merge, the contain
 * membership check, and LockedTree updates made from several threads at once.
 */
#include "config/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "config/json_encode.h"

using lumaport::UnexpectedFault;
using namespace lumaport::config;

namespace {

// Client holds one member of each JSON type. Extra.Daemon holds the string "true", to show that no
// value is coerced to bool.
const Tree kTree = Tree::parse(R"({
    "Client": {"Net": {"Mode": 1}, "Extra": {"Daemon": "true"}, "Name": "x",
               "Flag": true, "Null": null, "List": [1], "Obj": {}}
})");

// The fault text of `read`, or "" when it does not fault.
std::string faultOf(const std::function<void()>& read) {
    // Returns what() of the fault so tests compare exact messages. Any other exception is not
    // caught.
    try {
        read();
    } catch (const UnexpectedFault& f) {
        return f.what();
    }
    return "";
}

}  // namespace

TEST(TreeRead, GivesMembersOfTheRequiredType) {
    EXPECT_EQ(getNumber(kTree, "Client.Net.Mode"), 1);
    EXPECT_EQ(getString(kTree, "Client.Name"), "x");
    EXPECT_TRUE(getBool(kTree, "Client.Flag"));
    EXPECT_EQ(getArray(kTree, "Client.List").size(), 1u);
    EXPECT_TRUE(getObject(kTree, "Client.Obj").empty());
    EXPECT_EQ(optString(kTree, "Client.Name"), "x");
    EXPECT_EQ(optNumber(kTree, "Client.Net.Mode"), 1);
    EXPECT_EQ(optBool(kTree, "Client.Flag"), true);
}

TEST(TreeRead, OptionalReadsTakeAbsentAndNullAsDefault) {
    EXPECT_EQ(optBool(kTree, "Client.Missing"), std::nullopt);
    EXPECT_EQ(optBool(kTree, "Client.Null"), std::nullopt);
    EXPECT_EQ(optString(kTree, "Client.Null"), std::nullopt);
    EXPECT_EQ(optNumber(kTree, "Client.Missing"), std::nullopt);
    // lookup returns a null pointer for an absent member instead of faulting.
    EXPECT_EQ(lookup(kTree, "Client.Missing"), nullptr);
}

TEST(TreeRead, FaultsNameThePathTheFoundAndTheExpectedType) {
    struct Case {
        std::function<void()> read;
        const char* fault;
    };
    // A missing member is reported as nil. When a step of the path is not an object, the fault
    // names that step, e.g. Client.Name for Client.Name.Inner. A root that is not an object is
    // reported as (top level).
    const Case cases[] = {
        {[] { getBool(kTree, "Client.Extra.Daemon"); }, "`Client.Extra.Daemon` is string, not bool"},
        {[] { optBool(kTree, "Client.Extra.Daemon"); }, "`Client.Extra.Daemon` is string, not bool"},
        {[] { getNumber(kTree, "Client.Net.Missing"); }, "`Client.Net.Missing` is nil, not number"},
        {[] { getString(kTree, "Client.Null"); }, "`Client.Null` is nil, not string"},
        {[] { optNumber(kTree, "Client.Name"); }, "`Client.Name` is string, not number"},
        {[] { getObject(kTree, "Client.List"); }, "`Client.List` is array, not object"},
        {[] { getArray(kTree, "Client.Obj"); }, "`Client.Obj` is object, not array"},
        {[] { optString(kTree, "Client.Name.Inner"); }, "`Client.Name` is string, not object"},
        {[] { optString(kTree, "Nope.Inner"); }, "`Nope` is nil, not object"},
        {[] { getString(Tree::array(), "Client"); }, "`(top level)` is array, not object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(faultOf(c.read), c.fault);
    }
}

TEST(TreeWrite, SetsNestedMembersAndFaultsOnAMissingParent) {
    Tree t = kTree;
    // setMember accepts a plain int or a Tree from number. Migrate is created before
    // Migrate.Progress, because a missing parent such as Target faults.
    setMember(t, "Client.Net.Mode", 3);
    setMember(t, "Migrate", Tree::object());
    setMember(t, "Migrate.Progress", number(42));
    EXPECT_EQ(encodeCompact(t["Migrate"]), R"({"Progress":42})");
    EXPECT_EQ(getNumber(t, "Client.Net.Mode"), 3);
    EXPECT_EQ(faultOf([&] { setMember(t, "Target.CloudInit", true); }), "`Target` is nil, not object");
}

TEST(TreeWrite, NumberKeepsIntegralValuesIntegral) {
    // number keeps 100 integral and stores -0.0 so that it encodes as 0, whereas
    // encodeNumber(-0.0) gives -0.
    EXPECT_EQ(encodeCompact(Tree::array({number(100), number(2.5), number(-0.0), number(0)})), "[100,2.5,0,0]");
}

TEST(StrMapMerge, SecondMapWinsAndInputsStay) {
    const StrMap x{{"a", "1"}, {"b", "2"}};
    const StrMap y{{"b", "3"}};
    // megerStrMap returns a new map in which y's value 3 wins for b. Both inputs are left
    // unchanged.
    EXPECT_EQ(megerStrMap(x, y), (StrMap{{"a", "1"}, {"b", "3"}}));
    EXPECT_EQ(x, (StrMap{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(y, (StrMap{{"b", "3"}}));
}

TEST(Contain, MatchesArrayElementsByTypeAndValueAndMapsByKey) {
    struct Case {
        Tree obj;
        Tree target;
        bool found;
    };
    // Array elements match only when type and value are both equal, so the string "1" does not
    // match 1 and true does not match "true". For an object only keys match, and a string or null
    // target contains nothing.
    const Case cases[] = {
        {1.0, Tree::parse(R"([1, "a"])"), true},
        {"1", Tree::parse(R"([1, "a"])"), false},
        {"a", Tree::parse(R"([1, "a"])"), true},
        {true, Tree::parse(R"([1, "true"])"), false},
        {"k", Tree::parse(R"({"k": "v"})"), true},
        {"v", Tree::parse(R"({"k": "v"})"), false},
        {"a", "a", false},
        {"a", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(encodeCompact(c.obj) + " in " + encodeCompact(c.target));
        EXPECT_EQ(contain(c.obj, c.target), c.found);
    }
    // The same check matches a StrMap by key and a string vector by element.
    EXPECT_TRUE(contain("k", StrMap{{"k", "v"}}));
    EXPECT_FALSE(contain("v", StrMap{{"k", "v"}}));
    EXPECT_TRUE(contain("b", std::vector<std::string>{"a", "b"}));
}

TEST(LockedTree, ChangesFromSeveralTasksAreNotLost) {
    LockedTree tree;
    tree.replace(Tree::parse(R"({"Client": {"Rsync": {"Count": 0}}})"));
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        // Four threads each make 250 read-modify-write steps inside update. The count is 4 × 250 =
        // 1000 only if each update holds the tree for its whole read and write.
        tasks.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                tree.update([](Tree& root) {
                    setMember(root, "Client.Rsync.Count", number(getNumber(root, "Client.Rsync.Count") + 1));
                });
                (void)tree.getNumber("Client.Rsync.Count");
            }
        });
    }
    for (auto& t : tasks) {
        t.join();
    }
    EXPECT_EQ(tree.getNumber("Client.Rsync.Count"), 1000);
    EXPECT_TRUE(tree.loaded());
}
