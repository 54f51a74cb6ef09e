# The arithmetic every target of every build is compiled for, set here and
# nowhere else (the toolchain files give only the target and its compiler).
# The two widths and both systems give the same bits only if every float
# operation rounds once, in source order: SSE2 arithmetic rather than x87
# excess precision on 32-bit x86, no contraction into fused multiply-adds
# anywhere.  core/config.h refuses, when it is compiled, a setup without
# them; the macro tells it that -ffp-contract=off is there, which no header
# can see, and travels in the same flags so that nothing has one without
# the other.  Included by the top folder after project(), before any
# target: the test programs, the stand-in host, GoogleTest and the fuzz
# targets are compiled alike, and the tests that compile a source with
# this tree's flags (CMAKE_CXX_FLAGS) see them.
set(quorvel_arithmetic_flags "-ffp-contract=off -DQUORVEL_NO_FP_CONTRACT")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The host may call with the stack aligned to 4 bytes only, where SSE2
  # spills need 16: -mstackrealign.
  string(APPEND quorvel_arithmetic_flags " -msse2 -mfpmath=sse -mstackrealign")
endif()
string(APPEND CMAKE_C_FLAGS " ${quorvel_arithmetic_flags}")
string(APPEND CMAKE_CXX_FLAGS " ${quorvel_arithmetic_flags}")
