// program_test.cpp: surface layouts and type texts, and the program text,
// byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ane/split_testing.h"

namespace kelvo::ane {
namespace {

using testing::planned;

// Each case can be worked out by hand: a row is width times element size (1 byte for int8, 2 for
// fp16) rounded up to 64, and the allocation is height times row bytes rounded up to 16384. For
// 1025 x 2048 fp16, 1025 * 4096 = 4198400 lies just past 256 blocks of 16384, so 257 blocks give
// 4210688.
TEST(Surf, Layout) {
  struct Case {
    const char* name;
    Surf s;
    // Bytes from one row to the next, padding included: 33 fp16 elements take 66 bytes and so a
    // row of 128.
    std::uint32_t row_bytes;
    // Rounded once for the whole surface, after the rows are multiplied out: 3 rows of 128 bytes
    // are 384 bytes, held in 16384.
    std::uint64_t alloc_bytes;
    // Strides in this text count elements, not bytes, so a 64-byte fp16 row reads as 32. The two
    // outer strides are height times the row stride and leave out the allocation's rounding: 1025
    // * 2048 = 2099200, though 4210688 bytes would hold 2105344 elements.
    std::string mil;  // read as its own height x width
  } cases[] = {
      {"narrow input", Surf::narrow(1024, 2048), 2048, 2097152,
       "tensor_buffer<int8, shape=[1, 1, 1024, 2048], strides=[2097152, 2097152, 2048, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
      {"a scale column: rows of 64 bytes", Surf::wide(512, 1), 64, 32768,
       "tensor_buffer<fp16, shape=[1, 1, 512, 1], strides=[16384, 16384, 32, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
      {"one row, allocation rounded to 16384", Surf::wide(1, 2048), 4096, 16384,
       "tensor_buffer<fp16, shape=[1, 1, 1, 2048], strides=[2048, 2048, 2048, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
      {"output of H + 1 rows", Surf::wide(1025, 2048), 4096, 4210688,
       "tensor_buffer<fp16, shape=[1, 1, 1025, 2048], strides=[2099200, 2099200, 2048, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
      {"width rounded to 64 bytes", Surf::narrow(3, 100), 128, 16384,
       "tensor_buffer<int8, shape=[1, 1, 3, 100], strides=[384, 384, 128, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
      {"odd wide width", Surf::wide(2, 33), 128, 16384,
       "tensor_buffer<fp16, shape=[1, 1, 2, 33], strides=[128, 128, 64, 1], "
       "interleave_factors=[1, 1, 1, 1]>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.row_bytes, c.row_bytes);
    EXPECT_EQ(c.s.alloc_bytes, c.alloc_bytes);
    // The shape is an argument of mil, separate from the surface's own size, so here both are
    // passed in full; the check after the loop passes a smaller width.
    EXPECT_EQ(c.s.mil(c.s.height, c.s.width), c.mil);
  }
  // The strides stay the surface's whatever shape is read from it.
  EXPECT_EQ(Surf::narrow(1024, 2048).mil(1024, 128),
            "tensor_buffer<int8, shape=[1, 1, 1024, 128], strides=[2097152, 2097152, 2048, 1], "
            "interleave_factors=[1, 1, 1, 1]>");
}

// Hidden 1024, intermediate 3072, 1 unit, passes 128 to 2048: the whole
// function for 384 rows, written out by hand.
const char* const kFfn384 =
    "    func ffn384<ios18>("
    "tensor_buffer<int8, shape=[1, 1, 1024, 384], strides=[2097152, 2097152, 2048, 1], interleave_factors=[1, 1, 1, 1]> x0, "
    "tensor_buffer<fp16, shape=[1, 1, 1, 384], strides=[2048, 2048, 2048, 1], interleave_factors=[1, 1, 1, 1]> ts, "
    "tensor_buffer<int8, shape=[1, 1, 512, 1024], strides=[524288, 524288, 1024, 1], interleave_factors=[1, 1, 1, 1]> wg0, "
    "tensor_buffer<int8, shape=[1, 1, 512, 1024], strides=[524288, 524288, 1024, 1], interleave_factors=[1, 1, 1, 1]> wu0, "
    "tensor_buffer<fp16, shape=[1, 1, 512, 1], strides=[16384, 16384, 32, 1], interleave_factors=[1, 1, 1, 1]> sg, "
    "tensor_buffer<fp16, shape=[1, 1, 512, 1], strides=[16384, 16384, 32, 1], interleave_factors=[1, 1, 1, 1]> su, "
    "tensor_buffer<int8, shape=[1, 1, 1024, 512], strides=[524288, 524288, 512, 1], interleave_factors=[1, 1, 1, 1]> wd0, "
    "tensor_buffer<fp16, shape=[1, 1, 1024, 1], strides=[32768, 32768, 32, 1], interleave_factors=[1, 1, 1, 1]> sd"
    ") {\n"
    "        tensor<int8, [1, 1, 1024, 384]> x0_t = tensor_buffer_to_tensor<ios17>(input = x0);\n"
    "        tensor<fp16, [1, 1, 1, 384]> ts_t = tensor_buffer_to_tensor<ios17>(input = ts);\n"
    "        tensor<int8, [1, 1, 512, 1024]> wg0_t = tensor_buffer_to_tensor<ios17>(input = wg0);\n"
    "        tensor<int8, [1, 1, 512, 1024]> wu0_t = tensor_buffer_to_tensor<ios17>(input = wu0);\n"
    "        tensor<fp16, [1, 1, 512, 1]> sg_t = tensor_buffer_to_tensor<ios17>(input = sg);\n"
    "        tensor<fp16, [1, 1, 512, 1]> su_t = tensor_buffer_to_tensor<ios17>(input = su);\n"
    "        tensor<int8, [1, 1, 1024, 512]> wd0_t = tensor_buffer_to_tensor<ios17>(input = wd0);\n"
    "        tensor<fp16, [1, 1, 1024, 1]> sd_t = tensor_buffer_to_tensor<ios17>(input = sd);\n"
    "        tensor<fp16, [1, 1, 1024, 384]> x0_d = dequantize(input = x0_t, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 512, 1024]> wg0_d = dequantize(input = wg0_t, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 512, 384]> g0 = matmul(transpose_x = bool(false), transpose_y = bool(false), x = wg0_d, y = x0_d);\n"
    "        tensor<fp16, [1, 1, 512, 384]> gs = mul(x = g0, y = sg_t);\n"
    "        tensor<fp16, [1, 1, 512, 1024]> wu0_d = dequantize(input = wu0_t, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 512, 384]> u0 = matmul(transpose_x = bool(false), transpose_y = bool(false), x = wu0_d, y = x0_d);\n"
    "        tensor<fp16, [1, 1, 512, 384]> us = mul(x = u0, y = su_t);\n"
    "        tensor<fp16, [1, 1, 512, 384]> gt = mul(x = gs, y = ts_t);\n"
    "        tensor<fp16, [1, 1, 512, 384]> g2 = mul(x = gt, y = fp16(0x1p-1));\n"
    "        tensor<fp16, [1, 1, 512, 384]> th = tanh(x = g2);\n"
    "        tensor<fp16, [1, 1, 512, 384]> t1 = add(x = th, y = fp16(0x1p+0));\n"
    "        tensor<fp16, [1, 1, 512, 384]> sl = mul(x = g2, y = t1);\n"
    "        tensor<fp16, [1, 1, 512, 384]> h = mul(x = sl, y = us);\n"
    "        tensor<fp16, [1, 512, 1, 384]> h4 = reshape(x = h, shape = tensor<int32, [4]>([1, 512, 1, 384]));\n"
    "        tensor<fp16, [512, 512, 1, 1]> rot = const()[name = string(\"rot\"), val = tensor<fp16, [512, 512, 1, 1]>"
    "(BLOBFILE(path = string(\"@model_path/weights.bin\"), offset = uint64(64)))];\n"
    "        tensor<fp16, [1, 512, 1, 384]> hr4 = conv(dilations = tensor<int32, [2]>([1, 1]), groups = int32(1), "
    "pad = tensor<int32, [4]>([0, 0, 0, 0]), pad_type = string(\"valid\"), strides = tensor<int32, [2]>([1, 1]), "
    "weight = rot, x = h4);\n"
    "        tensor<fp16, [1, 1, 512, 384]> hr = reshape(x = hr4, shape = tensor<int32, [4]>([1, 1, 512, 384]));\n"
    "        tensor<fp16, [1, 1, 512, 384]> ha = abs(x = hr);\n"
    "        tensor<fp16, [1, 1, 1, 384]> pk = reduce_max(x = ha, axes = tensor<int32, [1]>([2]), keep_dims = bool(true));\n"
    "        tensor<fp16, [1, 1, 1, 384]> fl = maximum(x = pk, y = fp16(0x1p-9));\n"
    "        tensor<fp16, [1, 1, 1, 384]> iv = real_div(x = fp16(0x1.fcp+6), y = fl);\n"
    "        tensor<fp16, [1, 1, 512, 384]> hs = mul(x = hr, y = iv);\n"
    "        tensor<int8, [1, 1, 512, 384]> hq = quantize(input = hs, scale = fp16(1), output_dtype = string(\"int8\"));\n"
    "        tensor<fp16, [1, 1, 512, 384]> hd = dequantize(input = hq, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 1, 384]> hsc = mul(x = fl, y = fp16(0x1.0204081020408p+0));\n"
    "        tensor<fp16, [1, 1, 512, 384]> hd0 = slice_by_size(x = hd, begin = tensor<int32, [4]>([0, 0, 0, 0]), "
    "size = tensor<int32, [4]>([1, 1, 512, 384]));\n"
    "        tensor<fp16, [1, 1, 1024, 512]> wd0_d = dequantize(input = wd0_t, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 1024, 384]> d0 = matmul(transpose_x = bool(false), transpose_y = bool(false), x = wd0_d, y = hd0);\n"
    "        tensor<fp16, [1, 1, 1024, 384]> ds = mul(x = d0, y = sd_t);\n"
    "        tensor<fp16, [1, 1, 1025, 384]> yt = concat(axis = int32(2), interleave = bool(false), values = (ds, hsc));\n"
    "        tensor_buffer<fp16, shape=[1, 1, 1025, 384], strides=[2099200, 2099200, 2048, 1], "
    "interleave_factors=[1, 1, 1, 1]> y = tensor_to_tensor_buffer<ios17>(input = yt, "
    "interleave_factors = tensor<uint8, [4]>([1, 1, 1, 1]), strides = tensor<int64, [4]>([2099200, 2099200, 2048, 1]));\n"
    "    } -> (y);\n";

// Same plan as in the text above, in the order hidden, intermediate, units, smallest pass, largest
// pass. The largest pass sets the 2048-element row stride and the hidden size sets the 1025 output
// rows (1024 and one row of scales), so a change here invalidates the hand-written text and the
// strides expected below.
const testing::Shape kOneUnit = {1024, 3072, 1, 128, 2048};

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed runs to the end of the text; at then becomes size + 1, which
    // also ends the loop. Text that ends in a line feed yields no extra empty line, while empty
    // lines in the middle are kept: "a\n\nb" gives "a", "", "b".
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The name a statement line defines ("" for the header and the end).
std::string defined(const std::string& line) {
  // The first " = " is the one after the defined name: the types before it write shape=[ and
  // strides=[ without spaces, and the arguments' own " = " come later in the line.
  const std::size_t eq = line.find(" = ");
  // Statements are indented by eight spaces, the func line and the closing line by four, so rfind
  // at position 0 serves as a starts-with test that drops the latter two.
  if (line.rfind("        ", 0) != 0 || eq == std::string::npos) return "";
  // eq is the space before the equals sign, so the search starts one to its left, on the name's
  // last letter, and stops at the space before the name. For "...384]> gs = mul(" it returns "gs".
  // Starting at eq itself would find that same space, and the length below would wrap around.
  const std::size_t space = line.rfind(' ', eq - 1);
  return line.substr(space + 1, eq - space - 1);
}

// The statement defining `name` in `text`, "" when none.
std::string statement(const std::string& text, const std::string& name) {
  for (const std::string& l : lines_of(text)) {
    // Whole names are compared, so asking for "g1" does not stop at "ga1" or at a line that merely
    // takes g1 as an operand.
    if (defined(l) == name) return l;
  }
  return "";
}

// The names defined in the text, in the order of their statements and with any repeats kept, so a
// comparison checks order as well as presence.
std::vector<std::string> names(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(text)) {
    if (!defined(l).empty()) out.push_back(defined(l));
  }
  return out;
}

// 384 lies between the plan's smallest and largest pass, so the text shows both a shape cut to the
// pass and strides that are not.
TEST(Program, OneUnitFunctionWholeText) {
  auto impl = planned(kOneUnit);
  const std::string text = impl->function(384);
  EXPECT_EQ(text, kFfn384);
  // One chunk and one down piece leave nothing to add up, so no name may begin like the sums ga1,
  // ua1 and da1 of the larger plan below. The loop states this apart from the literal text and
  // still runs when the comparison above fails. Names such as gs, gt and g0 pass, since two
  // letters must match.
  for (const std::string& n : names(text)) {
    SCOPED_TRACE(n);
    EXPECT_NE(n.rfind("ga", 0), 0u);
    EXPECT_NE(n.rfind("ua", 0), 0u);
    EXPECT_NE(n.rfind("da", 0), 0u);
  }
}

// Shapes carry the function's rows; strides stay those of the surfaces,
// which are sized for the largest pass.
TEST(Program, SmallerPassKeepsTheSurfacesStrides) {
  auto impl = planned(kOneUnit);
  const std::string text = impl->function(128);
  // rfind with position 0 tries only the start of the text, so a result of 0 means the function
  // begins with exactly this header. The input is 128 wide, yet its rows are still 2048 elements
  // apart.
  EXPECT_EQ(text.rfind("    func ffn128<ios18>(tensor_buffer<int8, shape=[1, 1, 1024, 128], "
                       "strides=[2097152, 2097152, 2048, 1], interleave_factors=[1, 1, 1, 1]> x0, ",
                       0),
            0u);
  // The output's strides appear twice, in its type and as an argument of the conversion, and both
  // must keep the full-size values: 1025 * 2048 = 2099200, not 1025 * 128.
  EXPECT_EQ(statement(text, "y"),
            "        tensor_buffer<fp16, shape=[1, 1, 1025, 128], strides=[2099200, 2099200, 2048, 1], "
            "interleave_factors=[1, 1, 1, 1]> y = tensor_to_tensor_buffer<ios17>(input = yt, "
            "interleave_factors = tensor<uint8, [4]>([1, 1, 1, 1]), strides = tensor<int64, [4]>([2099200, "
            "2099200, 2048, 1]));");
}

TEST(Program, WholeProgramHasAFunctionPerPassSize) {
  // The largest pass, 700, is not a multiple of 128: the sizes climb from 256 in steps of 128 and
  // the last one, 768, covers it.
  auto impl = planned({1024, 3072, 1, 256, 700});
  const std::string text = impl->program();
  // Functions stand in ascending order with nothing between them, as each text ends in its own
  // line feed. Their content is taken from function() itself, so this checks only the frame, the
  // set of sizes and their order.
  EXPECT_EQ(text, "program(1.3)\n{\n" + impl->function(256) + impl->function(384) + impl->function(512) +
                      impl->function(640) + impl->function(768) + "}\n");
}

// Hidden 4096 (two chunks of 2048), 12 of 18 units (pieces 2560, 2560,
// 1024): accumulators follow their last term, the pieces slice at their
// offsets.
TEST(Program, TwoChunksAndThreePieces) {
  // 12 units of 512 channels make 6144, which the down pieces share out as 2560 + 2560 + 1024. The
  // intermediate size of 9216 does not show in the shapes below, only the 6144 channels of these
  // units.
  auto impl = planned({4096, 9216, 12, 256, 512});
  const std::string text = impl->function(256);
  // The 24 characters end with the first letter of the first input's type, so nothing may stand
  // between the parenthesis and that type.
  EXPECT_EQ(text.substr(0, text.find(") {\n")).substr(0, 24), "    func ffn256<ios18>(t");
  // Inputs in the table's order.
  std::vector<std::string> inputs;
  const std::string header = text.substr(0, text.find(") {\n"));
  // Each input is written as type, "> ", name, so every "> " in the header marks the end of one
  // type. The bracket closing <ios18> is followed by a parenthesis and is not matched.
  for (std::size_t at = header.find("> "); at != std::string::npos; at = header.find("> ", at + 1)) {
    // The name runs up to the next input's ", tensor_buffer<". A bare comma would do for the names
    // but this one also shows anything unexpected after them. The last input has no successor and
    // runs to the header's end.
    const std::size_t end = header.find(", tensor_buffer<", at);
    inputs.push_back(header.substr(at + 2, (end == std::string::npos ? header.size() : end) - at - 2));
  }
  // Gate and up weights alternate chunk by chunk, and the scales come after the weights they
  // belong to.
  EXPECT_EQ(inputs, (std::vector<std::string>{"x0", "x1", "ts", "wg0", "wu0", "wg1", "wu1", "sg", "su", "wd0",
                                              "wd1", "wd2", "sd"}));
  // The conversions repeat the input order, then each weight is dequantized just before its
  // product. Sums wait for the whole run of products: da1 adds d0 and d1 but stands after d2,
  // directly before da2.
  EXPECT_EQ(names(text),
            (std::vector<std::string>{
                "x0_t", "x1_t", "ts_t", "wg0_t", "wu0_t", "wg1_t", "wu1_t", "sg_t", "su_t", "wd0_t", "wd1_t",
                "wd2_t", "sd_t", "x0_d", "x1_d", "wg0_d", "g0", "wg1_d", "g1", "ga1", "gs", "wu0_d", "u0",
                "wu1_d", "u1", "ua1", "us", "gt", "g2", "th", "t1", "sl", "h", "h4", "rot", "hr4", "hr", "ha",
                "pk", "fl", "iv", "hs", "hq", "hd", "hsc", "hd0", "wd0_d", "d0", "hd1", "wd1_d", "d1", "hd2",
                "wd2_d", "d2", "da1", "da2", "ds", "yt", "y"}));
  // These are statements whose text depends on the split. The convolution has one group per unit,
  // 12, which is why rot is 6144 by 512 rather than square. Slices begin where the earlier pieces
  // end: hd2 at 2 * 2560 = 5120. Scaling reads the last sum, so gs takes ga1 and ds takes da2.
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"x1_t", "        tensor<int8, [1, 1, 2048, 256]> x1_t = tensor_buffer_to_tensor<ios17>(input = x1);"},
      {"g1", "        tensor<fp16, [1, 1, 6144, 256]> g1 = matmul(transpose_x = bool(false), "
             "transpose_y = bool(false), x = wg1_d, y = x1_d);"},
      {"ga1", "        tensor<fp16, [1, 1, 6144, 256]> ga1 = add(x = g0, y = g1);"},
      {"gs", "        tensor<fp16, [1, 1, 6144, 256]> gs = mul(x = ga1, y = sg_t);"},
      {"ua1", "        tensor<fp16, [1, 1, 6144, 256]> ua1 = add(x = u0, y = u1);"},
      {"us", "        tensor<fp16, [1, 1, 6144, 256]> us = mul(x = ua1, y = su_t);"},
      {"rot", "        tensor<fp16, [6144, 512, 1, 1]> rot = const()[name = string(\"rot\"), val = tensor<fp16, "
              "[6144, 512, 1, 1]>(BLOBFILE(path = string(\"@model_path/weights.bin\"), offset = uint64(64)))];"},
      {"hr4", "        tensor<fp16, [1, 6144, 1, 256]> hr4 = conv(dilations = tensor<int32, [2]>([1, 1]), "
              "groups = int32(12), pad = tensor<int32, [4]>([0, 0, 0, 0]), pad_type = string(\"valid\"), "
              "strides = tensor<int32, [2]>([1, 1]), weight = rot, x = h4);"},
      {"hd1", "        tensor<fp16, [1, 1, 2560, 256]> hd1 = slice_by_size(x = hd, begin = tensor<int32, [4]>([0, "
              "0, 2560, 0]), size = tensor<int32, [4]>([1, 1, 2560, 256]));"},
      {"hd2", "        tensor<fp16, [1, 1, 1024, 256]> hd2 = slice_by_size(x = hd, begin = tensor<int32, [4]>([0, "
              "0, 5120, 0]), size = tensor<int32, [4]>([1, 1, 1024, 256]));"},
      {"wd2_d", "        tensor<fp16, [1, 1, 4096, 1024]> wd2_d = dequantize(input = wd2_t, scale = fp16(0x1p-7));"},
      {"da1", "        tensor<fp16, [1, 1, 4096, 256]> da1 = add(x = d0, y = d1);"},
      {"da2", "        tensor<fp16, [1, 1, 4096, 256]> da2 = add(x = da1, y = d2);"},
      {"ds", "        tensor<fp16, [1, 1, 4096, 256]> ds = mul(x = da2, y = sd_t);"},
      {"yt", "        tensor<fp16, [1, 1, 4097, 256]> yt = concat(axis = int32(2), interleave = bool(false), "
             "values = (ds, hsc));"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A statement that is absent comes back as "" and fails here under its own name from the
    // trace.
    EXPECT_EQ(statement(text, c.name), c.line);
  }
  // The down pieces' type texts: height H, width the piece, strides their own.
  EXPECT_NE(header.find("tensor_buffer<int8, shape=[1, 1, 4096, 2560], strides=[10485760, 10485760, 2560, 1], "
                        "interleave_factors=[1, 1, 1, 1]> wd1, "),
            std::string::npos);
  // The last piece is a surface of its own and is not padded to the width of the others: its row
  // stride is 1024 and its outer strides are 4096 * 1024 = 4194304.
  EXPECT_NE(header.find("tensor_buffer<int8, shape=[1, 1, 4096, 1024], strides=[4194304, 4194304, 1024, 1], "
                        "interleave_factors=[1, 1, 1, 1]> wd2, "),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::ane
