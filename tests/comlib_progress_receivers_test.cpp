// Reports read their receiver without a lock while other threads register
// and unregister receivers: a report must reach a receiver's function with
// that receiver's own context, never a mix of two.
#include <atomic>
#include <thread>

#include "test_support.h"

namespace {

struct Tagged {
    int tag;
    std::atomic<int> calls{0};
    std::atomic<int> mixed{0};
};

template <int kTag>
int32_t ReceiveTagged(void* context, int32_t, int32_t, int32_t, int32_t) {
    auto* tagged = static_cast<Tagged*>(context);
    if (tagged->tag != kTag) {
        tagged->mixed.fetch_add(1);
    } else {
        tagged->calls.fetch_add(1);
    }
    return 1;
}

TEST(ComlibProgressReceivers, AReportNeverMixesTwoReceivers) {
    Tagged first{1};
    Tagged second{2};
    const uint32_t param = QXRegisterProgressReceiver(&ReceiveTagged<1>, &first);
    ASSERT_NE(param, 0u);
    std::atomic<bool> done{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&] {
            while (!done.load()) EXPECT_EQ(PercentProgress(1, 2, 0, 100, param), 1);
        });
    }
    while (first.calls.load() == 0) std::this_thread::yield();
    // The entry changes between the two receivers, in the same place.
    bool samePlace = true;
    for (int round = 0; round < 20000 && samePlace; ++round) {
        QXUnregisterProgressReceiver(param);
        const bool even = round % 2 == 0;
        const uint32_t again = even ? QXRegisterProgressReceiver(&ReceiveTagged<2>, &second)
                                    : QXRegisterProgressReceiver(&ReceiveTagged<1>, &first);
        samePlace = again == param;
    }
    done.store(true);
    for (std::thread& reporter : reporters) reporter.join();
    QXUnregisterProgressReceiver(param);
    EXPECT_TRUE(samePlace);
    EXPECT_EQ(first.mixed.load(), 0);
    EXPECT_EQ(second.mixed.load(), 0);
}

}  // namespace
