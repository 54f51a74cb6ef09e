// The calling convention, checked from outside the compiler: a call frame
// built by hand in assembly, the way the platform's standard convention
// lays it out, and the results taken from the registers it names.
//
//   32-bit x86 (cdecl, Windows and Linux): every argument on the stack, 4
//     bytes each, the first at the lowest address, left there for the
//     caller to remove; a float result on the x87 stack, one value; ebx,
//     esi, edi and ebp kept.  The host may call with the stack aligned to
//     4 bytes only.
//   Windows x64: rcx, rdx, r8, r9, the fifth argument on the stack above 32
//     bytes of shadow space; a float result in xmm0; rbx, rbp, rsi, rdi,
//     r12 to r15 and xmm6 to xmm15 kept.
//   Linux x86-64 (System V): rdi, rsi, rdx, rcx, r8; float result in xmm0;
//     rbx, rbp and r12 to r15 kept.
//
// On 64-bit, every integer argument arrives with junk in its upper 32 bits:
// only the low 32 bits may be read.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bits.h"
#include "harness.h"
#include "rig.h"
#include "standin.h"

namespace {

/* One call as the assembly below makes it; offsets are fixed there. */
struct RawCall {
    uint64_t fn;          /*   0 */
    uint64_t args[5];     /*   8 */
    uint64_t pad;         /*  48: x86, bytes below a 16-byte boundary before the pushes */
    uint64_t spAtCall;    /*  56: stack pointer at the call instruction */
    uint64_t spAfter;     /*  64: stack pointer right after the return */
    uint64_t intResult;   /*  72: eax / rax */
    uint64_t intHigh;     /*  80: edx (x86) */
    uint64_t floatResult; /*  88: x86 st(0) stored as a float; x64 xmm0 */
    uint64_t popFloat;    /*  96: x86, a float result is to be taken off the x87 stack */
    uint64_t keptSaved;   /* 104: 1 when every callee-saved register came back */
    uint8_t x87env[32];   /* 112: x86, the x87 environment after the call */
    uint64_t nargs;       /* 144 */
};
static_assert(offsetof(RawCall, nargs) == 144, "the assembly's offsets");

} // namespace

extern "C" void qt_rawcall(RawCall* c);

#if defined(_WIN32) && defined(__i386__)
#define QT_SYM "_qt_rawcall"
#else
#define QT_SYM "qt_rawcall"
#endif

#if defined(__i386__)
#define QT_X87 1
asm(".text\n"
    ".globl " QT_SYM "\n" QT_SYM ":\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 8(%ebp), %esi\n"
    "  andl $-16, %esp\n"
    "  subl 48(%esi), %esp\n"
    "  movl 144(%esi), %ecx\n"
    "1:testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl 8(%esi,%ecx,8)\n" /* last argument first */
    "  jmp 1b\n"
    "2:movl %esp, 56(%esi)\n"
    "  movl $0x5eb1b00c, %ebx\n"
    "  movl $0x5ed1d00d, %edi\n"
    "  call *(%esi)\n"
    "  movl %esp, 64(%esi)\n"
    "  movl %eax, 72(%esi)\n"
    "  movl %edx, 80(%esi)\n"
    "  xorl %eax, %eax\n"
    "  cmpl $0x5eb1b00c, %ebx\n"
    "  jne 3f\n"
    "  cmpl $0x5ed1d00d, %edi\n"
    "  jne 3f\n"
    "  movl $1, %eax\n"
    "3:movl %eax, 104(%esi)\n"
    "  cmpl $0, 96(%esi)\n"
    "  je 4f\n"
    "  fstps 88(%esi)\n"
    "4:fnstenv 112(%esi)\n"
    "  fldenv 112(%esi)\n" /* fnstenv masks every exception; put them back */
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#elif defined(__x86_64__) && defined(_WIN32)
asm(".text\n"
    ".globl " QT_SYM "\n" QT_SYM ":\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rbx\n"
    "  pushq %rsi\n"
    "  pushq %rdi\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  subq $32, %rsp\n"
    "  movdqu %xmm6, (%rsp)\n"
    "  movdqu %xmm7, 16(%rsp)\n"
    "  movq %rcx, %rbx\n"
    "  andq $-16, %rsp\n"
    "  subq $48, %rsp\n" /* shadow space, the fifth argument, padding */
    "  movq 40(%rbx), %rax\n"
    "  movq %rax, 32(%rsp)\n"
    "  movq 8(%rbx), %rcx\n"
    "  movq 16(%rbx), %rdx\n"
    "  movq 24(%rbx), %r8\n"
    "  movq 32(%rbx), %r9\n"
    "  movabsq $0x5e51500c5e51500c, %rsi\n"
    "  movabsq $0x5ed1d00d5ed1d00d, %rdi\n"
    "  movabsq $0x5e12120c5e12120c, %r12\n"
    "  movabsq $0x5e13130c5e13130c, %r13\n"
    "  movabsq $0x5e14140c5e14140c, %r14\n"
    "  movabsq $0x5e15150c5e15150c, %r15\n"
    "  movq %rsi, %xmm6\n"
    "  movq %rdi, %xmm7\n"
    "  movq %rsp, 56(%rbx)\n"
    "  callq *(%rbx)\n"
    "  movq %rsp, 64(%rbx)\n"
    "  movq %rax, 72(%rbx)\n"
    "  movq %xmm0, 88(%rbx)\n"
    "  xorl %eax, %eax\n"
    "  movabsq $0x5e51500c5e51500c, %rcx\n"
    "  cmpq %rcx, %rsi\n"
    "  jne 3f\n"
    "  movq %xmm6, %rdx\n"
    "  cmpq %rcx, %rdx\n"
    "  jne 3f\n"
    "  movabsq $0x5ed1d00d5ed1d00d, %rcx\n"
    "  cmpq %rcx, %rdi\n"
    "  jne 3f\n"
    "  movq %xmm7, %rdx\n"
    "  cmpq %rcx, %rdx\n"
    "  jne 3f\n"
    "  movabsq $0x5e12120c5e12120c, %rcx\n"
    "  cmpq %rcx, %r12\n"
    "  jne 3f\n"
    "  movabsq $0x5e13130c5e13130c, %rcx\n"
    "  cmpq %rcx, %r13\n"
    "  jne 3f\n"
    "  movabsq $0x5e14140c5e14140c, %rcx\n"
    "  cmpq %rcx, %r14\n"
    "  jne 3f\n"
    "  movabsq $0x5e15150c5e15150c, %rcx\n"
    "  cmpq %rcx, %r15\n"
    "  jne 3f\n"
    "  movl $1, %eax\n"
    "3:movq %rax, 104(%rbx)\n"
    "  leaq -88(%rbp), %rsp\n"
    "  movdqu (%rsp), %xmm6\n"
    "  movdqu 16(%rsp), %xmm7\n"
    "  addq $32, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rdi\n"
    "  popq %rsi\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n");
#elif defined(__x86_64__)
asm(".text\n"
    ".globl " QT_SYM "\n" QT_SYM ":\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  movq %rdi, %rbx\n"
    "  andq $-16, %rsp\n"
    "  movq 8(%rbx), %rdi\n"
    "  movq 16(%rbx), %rsi\n"
    "  movq 24(%rbx), %rdx\n"
    "  movq 32(%rbx), %rcx\n"
    "  movq 40(%rbx), %r8\n"
    "  movabsq $0x5e12120c5e12120c, %r12\n"
    "  movabsq $0x5e13130c5e13130c, %r13\n"
    "  movabsq $0x5e14140c5e14140c, %r14\n"
    "  movabsq $0x5e15150c5e15150c, %r15\n"
    "  movq %rsp, 56(%rbx)\n"
    "  callq *(%rbx)\n"
    "  movq %rsp, 64(%rbx)\n"
    "  movq %rax, 72(%rbx)\n"
    "  movq %xmm0, 88(%rbx)\n"
    "  xorl %eax, %eax\n"
    "  movabsq $0x5e12120c5e12120c, %rcx\n"
    "  cmpq %rcx, %r12\n"
    "  jne 3f\n"
    "  movabsq $0x5e13130c5e13130c, %rcx\n"
    "  cmpq %rcx, %r13\n"
    "  jne 3f\n"
    "  movabsq $0x5e14140c5e14140c, %rcx\n"
    "  cmpq %rcx, %r14\n"
    "  jne 3f\n"
    "  movabsq $0x5e15150c5e15150c, %rcx\n"
    "  cmpq %rcx, %r15\n"
    "  jne 3f\n"
    "  movl $1, %eax\n"
    "3:movq %rax, 104(%rbx)\n"
    "  leaq -40(%rbp), %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n");
#else
#error "no hand-made call frame for this processor"
#endif

namespace {

/* Junk for the upper half of a 64-bit argument slot. */
constexpr uint64_t kJunk = 0xa5c3e1f000000000u;

uint64_t address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
uint64_t integer(int32_t v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)) | (qt::kWide ? kJunk : 0); }

/* A call of export fn with these argument slots, the stack at the call
** being `alignment` bytes past a 16-byte boundary (32-bit x86; 64-bit
** calls are always made 16-byte aligned, as their conventions demand). */
RawCall call(const void* fn, std::vector<uint64_t> args, bool floatResult, uint32_t alignment = 0) {
    RawCall c{};
    c.fn = address(fn);
    for (size_t i = 0; i < args.size(); ++i) c.args[i] = args[i];
    c.nargs = args.size();
    c.pad = (16u - (alignment + 4u * static_cast<uint32_t>(args.size())) % 16u) % 16u;
    c.popFloat = floatResult;
    qt_rawcall(&c);
    return c;
}

float floatOf(const RawCall& c) {
    float f;
    memcpy(&f, &c.floatResult, sizeof f);
    return f;
}

/* What every call must leave as the convention says, whatever it did. */
void expectFrameKept(const RawCall& c, uint32_t alignment = 0) {
    EXPECT_EQ(c.spAtCall % 16, alignment) << "the frame was not built as intended";
    EXPECT_EQ(c.spAfter, c.spAtCall) << "the callee removed " << static_cast<int64_t>(c.spAfter - c.spAtCall)
                                     << " bytes of arguments; the caller removes them";
    EXPECT_EQ(c.keptSaved, 1u) << "a callee-saved register changed";
#ifdef QT_X87
    uint16_t tags;
    memcpy(&tags, c.x87env + 8, sizeof tags);
    EXPECT_EQ(tags, 0xffffu) << "the x87 register stack is not empty after the call";
#endif
}

const uint32_t kAlignments[] = {0, 4, 8, 12};

size_t alignmentsToTry() { return sizeof(void*) == 4 ? std::size(kAlignments) : 1; }

qt::RigInput scene() {
    return {{0, 0, 0, 2, 0, 0, 0, 3, 0, 1, 1, 4}, {0.5f, 0.25f, 0, 1.5f, 1, 3}, {}, {},
            {0.25f, 0, 0, 2, 0.5f, 0, 0, 3, -0.75f, 1, 1, 5}, 3};
}

TEST(CallingConvention, ApplicationTakesItsFiveArgumentsWhereThePlatformPutsThem) {
    const int32_t K = 3;
    qt::Rig typed(scene());
    typed.bind(K);
    const std::string expectOut = typed.apply(K);
    const std::vector<float> expectKey = typed.guestKeyData();
    ASSERT_NE(expectKey, std::vector<float>(expectKey.size(), 4321.0f)) << "the scene moves nothing";

    for (size_t a = 0; a < alignmentsToTry(); ++a) {
        const uint32_t alignment = kAlignments[a];
        SCOPED_TRACE(testing::Message() << "stack at the call " << alignment << " bytes past 16");
        qt::Rig raw(scene());
        raw.bind(K);
        RawCall c{};
        const std::string out = qt::captureStdout([&] {
            c = call(reinterpret_cast<const void*>(qt::api().applyWeights),
                     {address(raw.guestOb), integer(0), address(raw.mainOb), integer(0), integer(K)}, false, alignment);
        });
        expectFrameKept(c, alignment);
        EXPECT_EQ(out, expectOut);
        EXPECT_EQ(qt::bitsOf(raw.guestKeyData()), qt::bitsOf(expectKey));
        EXPECT_TRUE(raw.s.guardsIntact());
    }
}

TEST(CallingConvention, FloatResultsComeBackWhereThePlatformPutsThem) {
    host::Scene s;
    void* mesh = s.mesh("MEm", {1, 2, 3, 4.5f, -6.25f, 7});
    s.addKeyBlock(mesh, {8, 9, 10, 11, 12.75f, -13});
    void* ob = s.object("OBm", mesh);
    const float p[3] = {0, 0, 0}, q[3] = {3, 4, 12};
    const qt::Api& api = qt::api();

    struct Case {
        const char* what;
        const void* fn;
        std::vector<uint64_t> args;
        float expect;
        const char* printed;
    };
    const Case cases[] = {
        {"distance 0,0,0 to 3,4,12", reinterpret_cast<const void*>(api.distance), {address(p), address(q)}, 13.0f, ""},
        {"mesh vertex 1, z", reinterpret_cast<const void*>(api.vertexPosition),
         {integer(1), integer(2), address(ob)}, 7.0f, ""},
        {"mesh vertex 1, y", reinterpret_cast<const void*>(api.vertexPosition),
         {integer(1), integer(1), address(ob)}, -6.25f, ""},
        {"key vertex 1, y of block 0", reinterpret_cast<const void*>(api.keyPosition),
         {integer(1), integer(1), address(ob), integer(0)}, 12.75f, ""},
        {"key vertex 0, x of block 1 (none)", reinterpret_cast<const void*>(api.keyPosition),
         {integer(0), integer(0), address(ob), integer(1)}, -1.0f, gbk::kNoKeyBlock},
    };
    for (size_t a = 0; a < alignmentsToTry(); ++a) {
        const uint32_t alignment = kAlignments[a];
        SCOPED_TRACE(testing::Message() << "stack at the call " << alignment << " bytes past 16");
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            RawCall c{};
            const std::string out = qt::captureStdout([&] { c = call(k.fn, k.args, true, alignment); });
            expectFrameKept(c, alignment);
            EXPECT_EQ(qt::bitsOf(floatOf(c)), qt::bitsOf(k.expect)) << floatOf(c);
            EXPECT_EQ(out, k.printed);
        }
    }
}

/* A truth value is one byte; an integer result is the whole 32 bits. */
TEST(CallingConvention, IntegerResultsComeBackInTheAccumulator) {
    host::Scene s;
    void* mesh = s.mesh("MEm", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    void* ob = s.object("OBm", mesh);
    s.add(s.properties(ob), s.intProp("iO", 3));
    void* changed = s.object("OBc", s.mesh("MEc", {1, 2, 3}));
    s.add(s.properties(changed), s.intProp("iO", 3));

    RawCall count = call(reinterpret_cast<const void*>(qt::api().vertexCount), {address(ob)}, false);
    expectFrameKept(count);
    EXPECT_EQ(static_cast<uint32_t>(count.intResult), 3u);

    for (const auto& [object, expect] : {std::pair<void*, uint8_t>{ob, 0}, {changed, 1}}) {
        RawCall c{};
        qt::captureStdout([&] { c = call(reinterpret_cast<const void*>(qt::api().meshChanged), {address(object)}, false); });
        expectFrameKept(c);
        EXPECT_EQ(static_cast<uint8_t>(c.intResult), expect);
    }
}

} // namespace
