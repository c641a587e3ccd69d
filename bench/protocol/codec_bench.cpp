// Encode and decode of the two heaviest everyday messages: a full DockedStatus and a
// PolicySettings of 200 keys.
#include "docked/protocol/bwcprotocol.h"

#include <benchmark/benchmark.h>

namespace {

namespace p = bwc::bwcprotocol;

// Fixed messages are built once per benchmark and passed by reference to a shared encode or decode
// loop, so building them stays outside the timing. Both loops report throughput in bytes of the
// encoded frame, which makes the two directions comparable. The digests are filler, 32 copies of
// one letter.
p::Bytes hash(char c) { return std::vector<uint8_t>(32, static_cast<uint8_t>(c)); }

p::Message full_status()
{
    p::DockedStatus s;
    s.Model = "BC-40";
    s.Firmware = "11.2.3-4711";
    s.PolicyHash = hash('p');
    s.EncryptionKeyHash = hash('e');
    s.CategoriesHash = hash('c');
    s.FeaturesHash = hash('f');
    s.HasRecordings = p::kStatePending;
    s.HasManifests = p::kStateDone;
    s.IsReadyForUse = true;
    // The ull suffix matters: 128 << 30 is 137438953472, too large for a 32-bit int.
    s.Storage = p::Storage{false, 128ull << 30, 97ull << 30};
    s.User = p::User{"user-000123", "EXT-987654", "H-0042",
                     p::HolsterInfo{"00:11:22:33:44:55", std::string(300, 'i')}, "Officer 123"};
    s.Battery = p::Battery{87, true};
    s.TimeUtc = 1767000000;
    s.TimeZone = "Europe/Oslo";
    s.RescueHash = hash('r');
    s.LDXConfigHash = hash('l');
    s.HasLDXStatus = true;
    s.OffloadSCU = "scu-0001";
    s.ConfiguredOffloadSCU = "scu-0002";
    s.HasHolsterStatus = true;
    return s;
}

p::Message policy_200()
{
    p::PolicySettings ps;
    // The key number keeps all 200 names distinct while the sections repeat after 17: i = 20 gives
    // "policy.section03.key020" with "value <140> & more text for key 20".
    for (int i = 0; i < 200; ++i)
        ps.Settings[bwc::strprintf("policy.section%02d.key%03d", i % 17, i)] =
            bwc::strprintf("value <%d> & more text for key %d", i * 7, i);
    ps.Hash = hash('h');
    return ps;
}

void encode(benchmark::State& state, const p::Message& m)
{
    size_t bytes = 0;
    for (auto _ : state) {
        auto f = p::WsEncodeMsg(m);
        bytes = f->size();
        // Keeps the compiler from discarding an encoding whose result is otherwise barely used.
        benchmark::DoNotOptimize(f);
    }
    // The message never changes, so the last frame's size holds for every iteration: 1000
    // iterations of a 500-byte frame count as 500000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void decode(benchmark::State& state, const p::Message& m)
{
    // Encoded once ahead of the loop, so only decoding is timed.
    auto f = *p::WsEncodeMsg(m);
    for (auto _ : state) {
        auto r = p::WsDecodeMsg(f);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}

void BM_EncodeDockedStatus(benchmark::State& s) { encode(s, full_status()); }
void BM_DecodeDockedStatus(benchmark::State& s) { decode(s, full_status()); }
void BM_EncodePolicySettings200(benchmark::State& s) { encode(s, policy_200()); }
void BM_DecodePolicySettings200(benchmark::State& s) { decode(s, policy_200()); }

BENCHMARK(BM_EncodeDockedStatus);
BENCHMARK(BM_DecodeDockedStatus);
BENCHMARK(BM_EncodePolicySettings200);
BENCHMARK(BM_DecodePolicySettings200);

} // namespace
