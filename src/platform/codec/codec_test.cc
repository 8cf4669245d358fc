#include "platform/codec/codec.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/codec/wire_testing.h"

namespace dulm::codec::test_types {

struct Rec {
  std::string Name;
  std::vector<std::string> Tags;
  int64_t N = 0;
};

const Type& CodecType(const Rec*) {
  static const Type* type = new Type(StructType<Rec>(
      "Rec", "test.Rec",
      {FieldOf<&Rec::Name>("Name"), FieldOf<&Rec::Tags>("Tags"), FieldOf<&Rec::N>("N")}));
  return *type;
}

template <typename T>
struct One {
  T X{};
};

template <typename T>
const Type& CodecType(const One<T>*) {
  static const Type* type =
      new Type(StructType<One<T>>("One", "test.One", {FieldOf<&One<T>::X>("X")}));
  return *type;
}

struct Leaf {
  std::string A;
};
struct Tree {
  std::vector<Leaf> Leaves;
  One<int32_t> Inner;
};

const Type& CodecType(const Leaf*) {
  static const Type* type =
      new Type(StructType<Leaf>("Leaf", "test.Leaf", {FieldOf<&Leaf::A>("A")}));
  return *type;
}
const Type& CodecType(const Tree*) {
  static const Type* type = new Type(StructType<Tree>(
      "Tree", "test.Tree", {FieldOf<&Tree::Leaves>("Leaves"), FieldOf<&Tree::Inner>("Inner")}));
  return *type;
}

}  // namespace dulm::codec::test_types

namespace dulm::codec {
namespace {

using ::testing::HasSubstr;
using test_types::One;
using test_types::Rec;
using test_types::Tree;
using testing::Bytes;
using testing::ListDef;
using testing::Message;
using testing::StructDef;
using testing::ToHex;

std::string RecDefs() {
  return StructDef(64, "Rec", {{"Name", 6}, {"Tags", 65}, {"N", 2}}) +
         ListDef(65, "[]string", 6);
}

TEST(CodecTest, RoundTripOfNestedRecords) {
  Tree tree;
  tree.Leaves = {{"a"}, {""}, {"\xe4\xb8\xad"}};
  tree.Inner.X = -7;
  absl::StatusOr<std::string> bytes = Encode(tree);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  Tree back;
  ASSERT_TRUE(Decode(*bytes, &back).ok());
  ASSERT_EQ(back.Leaves.size(), 3u);
  EXPECT_EQ(back.Leaves[1].A, "");
  EXPECT_EQ(back.Leaves[2].A, "\xe4\xb8\xad");
  EXPECT_EQ(back.Inner.X, -7);
}

TEST(CodecTest, TypesRegisterDepthFirstStructuresBeforeTheirFieldsListsAfterTheirElements) {
  ResetRegistryForTest();
  absl::StatusOr<std::string> bytes = Encode(Tree{});
  ASSERT_TRUE(bytes.ok());
  // Tree 64, Leaf 65, []test.Leaf 66, One 67; definitions in the order the value needs them.
  std::string expected =
      StructDef(64, "Tree", {{"Leaves", 66}, {"Inner", 67}}) +
      ListDef(66, "[]test.Leaf", 65) + StructDef(65, "Leaf", {{"A", 6}}) +
      StructDef(67, "One", {{"X", 2}}) +
      Message(Bytes().I(64).U(2).U(0).U(0));  // the Inner structure is written though empty
  EXPECT_EQ(ToHex(*bytes), ToHex(expected));
}

TEST(CodecTest, IntegersAreTakenWhenTheyFit) {
  auto wire = [](bool is_signed, int64_t v) {
    Bytes value = Bytes().I(64).U(1);
    if (is_signed) {
      value.I(v);
    } else {
      value.U(static_cast<uint64_t>(v));
    }
    return StructDef(64, "W", {{"X", is_signed ? 2 : 3}}) + Message(value.U(0));
  };
  auto into = [](auto zero) {
    return [](const std::string& bytes, std::string* got) {
      One<decltype(zero)> target;
      absl::Status s = Decode(bytes, &target);
      *got = s.ok() ? std::to_string(target.X) : std::string(s.message());
    };
  };
  using Into = std::function<void(const std::string&, std::string*)>;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    bool is_signed;
    int64_t value;
    Into into;
    std::string want;
  } kCases[] = {
      {true, 127, into(int8_t()), "127"},
      {true, -128, into(int8_t()), "-128"},
      {true, 128, into(int8_t()), "codec: value 128 out of range for int8"},
      {true, -129, into(int8_t()), "codec: value -129 out of range for int8"},
      {true, 5, into(uint8_t()), "5"},
      {true, -1, into(uint64_t()), "codec: value -1 out of range for uint64"},
      {true, kMin, into(int64_t()), std::to_string(kMin)},
      {false, 255, into(uint8_t()), "255"},
      {false, 256, into(uint8_t()), "codec: value 256 out of range for uint8"},
      {false, 70000, into(int32_t()), "70000"},
      {false, kMax, into(int64_t()), std::to_string(kMax)},
      {false, kMin, into(int64_t()), "codec: value 9223372036854775808 out of range for int64"},
      {false, -1, into(uint64_t()), "18446744073709551615"},
  };
  for (const auto& c : kCases) {
    std::string got;
    c.into(wire(c.is_signed, c.value), &got);
    EXPECT_EQ(got, c.want) << (c.is_signed ? "signed " : "unsigned ") << c.value;
  }
}

TEST(CodecTest, StoredFieldsOfEveryKindTheTargetLacksAreSkipped) {
  std::string defs =
      StructDef(64, "Rec",
                {{"F", 4}, {"B", 5}, {"C", 7}, {"Arr", 65}, {"M", 66}, {"S", 67}, {"T", 68},
                 {"L", 69}, {"Name", 6}}) +
      Message(Bytes().I(-65).U(1).U(1).Raw(testing::Common("[2]int", 65).str()).U(1).I(2).U(1)
                  .I(2).U(0).U(0)) +
      Message(Bytes().I(-66).U(4).U(1).Raw(testing::Common("map[string]int", 66).str()).U(1)
                  .I(6).U(1).I(2).U(0).U(0)) +
      StructDef(67, "Sub", {{"Q", 6}}) + testing::SelfDef(68, "Time") +
      ListDef(69, "[]string", 6);
  std::string value = Message(Bytes()
                                  .I(64)
                                  .U(1).U(0x4059000000000000)     // F: a float
                                  .U(1).T("bytes")                // B
                                  .U(1).U(1).U(2)                 // C: a complex
                                  .U(1).U(2).I(5).I(6)            // Arr
                                  .U(1).U(1).T("k").I(3)          // M
                                  .U(1).U(1).T("q").U(0)          // S
                                  .U(1).T(std::string(15, 'x'))   // T
                                  .U(1).U(2).T("a").T("b")        // L
                                  .U(1).T("hello")                // Name
                                  .U(0));
  Rec target;
  target.Tags = {"kept"};
  target.N = 7;
  absl::Status s = Decode(defs + value, &target);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(target.Name, "hello");
  EXPECT_EQ(target.Tags, std::vector<std::string>{"kept"});
  EXPECT_EQ(target.N, 7);
}

TEST(CodecTest, MalformedInputsGiveErrors) {
  std::string good_value = Message(Bytes().I(64).U(1).T("n").U(1).U(1).T("t").U(1).I(3).U(0));
  Rec good;
  ASSERT_TRUE(Decode(RecDefs() + good_value, &good).ok());

  auto deep = [](int lists) {  // a field the target lacks, of a list of lists ... of texts
    std::string defs = StructDef(64, "Rec", {{"Name", 6}, {"Deep", 100}});
    for (int i = 0; i < lists; ++i) {
      defs += ListDef(100 + i, "[]x", i + 1 < lists ? 101 + i : 6);
    }
    return defs + Message(Bytes().I(64).U(1).T("n").U(0));
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"empty", "", "EOF"},
      {"definitions only", RecDefs(), "unexpected EOF"},
      {"message longer than the input", Bytes().U(50).I(64).str(), "unexpected EOF"},
      {"empty message", Bytes().U(0).str(), "empty message"},
      {"value of type 0", Message(Bytes().I(0)), "type identifier 0"},
      {"unknown field type", StructDef(64, "Rec", {{"Name", 99}}) + Message(Bytes().I(64).U(0)),
       "unknown type identifier 99"},
      {"field of interface type", StructDef(64, "Rec", {{"Any", 8}}) + Message(Bytes().I(64).U(0)),
       "unknown type identifier 8"},
      {"unknown value type", Message(Bytes().I(70).U(0)), "unknown type identifier 70"},
      {"recursive structure", StructDef(64, "Rec", {{"Me", 64}}) + Message(Bytes().I(64).U(0)),
       "recursive type Rec"},
      {"recursion through a list",
       StructDef(64, "Rec", {{"Name", 6}, {"More", 65}}) + ListDef(65, "[]Rec", 64) +
           Message(Bytes().I(64).U(0)),
       "recursive type"},
      {"nested too deeply", deep(kMaxDepth - 1), "types nested too deeply"},
      {"duplicate definition", RecDefs() + RecDefs() + good_value, "duplicate type 64"},
      {"definition of a predefined identifier", StructDef(6, "string", {}),
       "type identifier -6 out of range"},
      {"definition identifier far out of range",
       Message(Bytes().Raw(testing::Hex("f8 ff ff ff ff ff ff ff ff")).U(3)),
       "out of range"},
      {"definition without a kind", Message(Bytes().I(-64).U(0)), "empty type definition"},
      {"definition of two kinds",
       Message(Bytes().I(-64).U(2).U(1).Raw(testing::Common("a", 64).str()).U(0).U(1).U(1)
                   .Raw(testing::Common("b", 64).str()).U(0).U(0)),
       "more than one kind"},
      {"definition of kind 7", Message(Bytes().I(-64).U(8).U(0).U(0)), "field number out of range"},
      {"unknown field in a definition",
       Message(Bytes().I(-64).U(2).U(1).Raw(testing::Common("a", 64).str()).U(5).I(6).U(0).U(0)),
       "field number out of range"},
      {"definition cut short", Message(Bytes().I(-64).U(3).U(1).U(1).U(30).Raw("Rec")),
       "unexpected EOF"},
      {"field step past the last field", RecDefs() + Message(Bytes().I(64).U(4).U(0)),
       "field number out of range"},
      {"extra bytes in the value message", RecDefs() + Message(Bytes().I(64).U(0).U(0)),
       "extra data in message"},
      {"extra bytes in a definition",
       Message(Bytes().I(-65).U(2).U(1).Raw(testing::Common("[]string", 65).str()).U(1).I(6)
                   .U(0).U(0).U(0)),
       "extra data in message"},
      {"text longer than the message", RecDefs() + Message(Bytes().I(64).U(1).U(100).Raw("ab")),
       "unexpected EOF"},
      {"list count beyond the bytes",
       RecDefs() + Message(Bytes().I(64).U(2).U(uint64_t{1} << 40).T("a").U(0)),
       "unexpected EOF"},
      {"skipped list count beyond the bytes",
       StructDef(64, "Rec", {{"Name", 6}, {"Other", 65}}) + ListDef(65, "[]string", 6) +
           Message(Bytes().I(64).U(1).T("n").U(1).U(1000).U(0)),
       "unexpected EOF"},
      {"skipped array of the wrong length",
       StructDef(64, "Rec", {{"Name", 6}, {"Arr", 65}}) +
           Message(Bytes().I(-65).U(1).U(1).Raw(testing::Common("[2]int", 65).str()).U(1).I(2)
                       .U(1).I(2).U(0).U(0)) +
           Message(Bytes().I(64).U(1).T("n").U(1).U(1).I(4).U(0)),
       "array length differs"},
      {"field of the wrong type", StructDef(64, "Rec", {{"Name", 2}}) + Message(Bytes().I(64).U(0)),
       "type mismatch: field Rec.Name into Rec"},
      {"list of the wrong element type",
       StructDef(64, "Rec", {{"Tags", 65}}) + ListDef(65, "[]int", 2) +
           Message(Bytes().I(64).U(0)),
       "type mismatch"},
      {"no field matches", StructDef(64, "Other", {{"Zip", 6}}) + Message(Bytes().I(64).U(0)),
       "no field of Other matches Rec"},
      {"value that is not a structure", Message(Bytes().I(6).U(0).T("x")), "type mismatch"},
      {"integer longer than 8 bytes", Bytes().Raw(testing::Hex("f0")).str(),
       "longer than 8 bytes"},
  };
  for (const auto& c : kCases) {
    Rec target;
    absl::Status s = Decode(c.bytes, &target);
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.error)) << c.name;
  }

  // The deepest graph allowed still reads.
  Rec target;
  EXPECT_TRUE(Decode(deep(kMaxDepth - 2), &target).ok());
  EXPECT_EQ(target.Name, "n");
}

TEST(CodecTest, ASingleValueNeedsAZeroFieldStep) {
  std::vector<std::string> target;
  std::string defs = ListDef(64, "[]string", 6);
  ASSERT_TRUE(Decode(defs + Message(Bytes().I(64).U(0).U(1).T("a")), &target).ok());
  EXPECT_EQ(target, std::vector<std::string>{"a"});
  EXPECT_THAT(std::string(Decode(defs + Message(Bytes().I(64).U(1).U(1).T("a")), &target)
                              .message()),
              HasSubstr("non-zero field step"));
}

TEST(CodecTest, ConcurrentEncodersAgreeOnIdentifiers) {
  ResetRegistryForTest();
  constexpr int kThreads = 8;
  std::vector<std::string> trees(kThreads), recs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        // Half the threads meet the types in the other order.
        std::string t, r;
        if (i % 2) {
          r = *Encode(Rec{});
          t = *Encode(Tree{});
        } else {
          t = *Encode(Tree{});
          r = *Encode(Rec{});
        }
        if (round == 0) {
          trees[i] = t;
          recs[i] = r;
        } else {
          EXPECT_EQ(t, trees[i]);
          EXPECT_EQ(r, recs[i]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(trees[i], trees[0]);
    EXPECT_EQ(recs[i], recs[0]);
  }
  // Each reads back with a fresh decoder.
  Tree tree;
  Rec rec;
  EXPECT_TRUE(Decode(trees[0], &tree).ok());
  EXPECT_TRUE(Decode(recs[0], &rec).ok());
}

}  // namespace
}  // namespace dulm::codec
