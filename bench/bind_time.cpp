// Wall time of one weight binding, n = m vertices uniform in a cube, K
// influences.  The report goes to standard output (send it to /dev/null);
// the timings go to standard error.
//
//   bind_time [vertices=2000] [K=4] [runs=5]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "quorvel.h"
#include "standin.h"

int main(int argc, char** argv) {
    const int32_t vertices = argc > 1 ? atoi(argv[1]) : 2000;
    const int32_t K = argc > 2 ? atoi(argv[2]) : 4;
    const int runs = argc > 3 ? atoi(argv[3]) : 5;

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f);
    auto cloud = [&] {
        std::vector<float> xyz(3 * static_cast<size_t>(vertices));
        for (float& c : xyz) c = coord(rng);
        return xyz;
    };
    host::Scene s;
    void* main = s.object("OBmain", s.mesh("MEmain", cloud()));
    void* guest = s.object("OBguest", s.mesh("MEguest", cloud()));
    s.add(s.add(s.properties(guest), s.group("f_oS")), s.influenceTable(vertices, K));

    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        auto start = std::chrono::steady_clock::now();
        ΔΔ网点权重绑定(main, guest, K);
        fflush(stdout);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    fprintf(stderr, "%d-bit: n = m = %d, K = %d, %d runs: min %.1f ms, median %.1f ms\n",
            static_cast<int>(8 * sizeof(void*)), vertices, K, runs, 1e3 * seconds.front(),
            1e3 * seconds[seconds.size() / 2]);
    return 0;
}
