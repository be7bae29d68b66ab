// The core's own share of a call, without Python: ffi::call on the payloads
// of bench/bench_calls.py.
#include <benchmark/benchmark.h>

#include <string>

#include "core_ops.hpp"
#include "ffi.hpp"
#include "token.hpp"

namespace {

namespace qb = quillon_bo_core;

const std::string token_answer =
    R"({"access_token":"eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJjbGllbnQiLCJleHAiOjE3NjcyMjU2MDB9.c2lnbmF0dXJlLXNpZ25hdHVyZQ","token_type":"Bearer","expires_in":3600,"scope":"payments:read payments:write"})";

std::string escaped(const std::string& text) {
  std::string out;
  qb::json::write_string(text, out);
  return out;
}

const std::string parse_payload =
    R"({"input":{"now":1767222000},"response":{"status":200,"body":)" + escaped(token_answer) +
    "}}";
const std::string build_payload =
    R"({"config":{"client_id":"3f9c2a7e-51d4-4b8e-9a0c-6d2e8f1b7c45","client_secret":"Zq8rT2vX9mK4pL7wN3bY6cH1jF5dS0gA","environment":"production"},"token":{"access_token":"eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJjIn0.c2ln","token_type":"Bearer","expires_at":1767225600,"scope":"payments:read"},"input":{"now":1767222000}})";

void call(benchmark::State& state, const char* op, const std::string& payload) {
  const qb::CoreOps registry;
  for (auto _ : state) benchmark::DoNotOptimize(qb::ffi::call(registry, op, payload));
}

BENCHMARK_CAPTURE(call, version, "version", std::string());
BENCHMARK_CAPTURE(call, token_build, "token.build", build_payload);
BENCHMARK_CAPTURE(call, token_parse, "token.parse", parse_payload);

}  // namespace

BENCHMARK_MAIN();

namespace {

// The pieces of token.build.
void build_decode(benchmark::State& state) {
  for (auto _ : state) {
    qb::json::Arena arena;
    auto d = qb::json::decode<qb::ffi::Build<qb::TokenInput>>(build_payload, arena);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(build_decode);

void build_request(benchmark::State& state) {
  qb::json::Arena arena;
  auto d = qb::json::decode<qb::ffi::Build<qb::TokenInput>>(build_payload, arena);
  const qb::RequestContext context{d.value().config, &*d.value().token, arena};
  for (auto _ : state) {
    qb::json::Arena texts;
    const qb::RequestContext fresh{context.config, context.token, texts};
    auto r = qb::Token::request(fresh, d.value().input);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(build_request);

void build_write(benchmark::State& state) {
  qb::json::Arena arena;
  auto d = qb::json::decode<qb::ffi::Build<qb::TokenInput>>(build_payload, arena);
  const qb::RequestContext context{d.value().config, &*d.value().token, arena};
  auto r = qb::Token::request(context, d.value().input);
  for (auto _ : state) {
    std::string out;
    out.reserve(512);
    qb::json::encode(r.value(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(build_write);

}  // namespace

namespace {

// The pieces of token.parse.
void parse_decode(benchmark::State& state) {
  for (auto _ : state) {
    qb::json::Arena arena;
    auto d = qb::json::decode<qb::ffi::Parse<qb::TokenInput>>(parse_payload, arena);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(parse_decode);

void parse_response(benchmark::State& state) {
  qb::json::Arena arena;
  auto d = qb::json::decode<qb::ffi::Parse<qb::TokenInput>>(parse_payload, arena);
  for (auto _ : state) {
    qb::json::Arena answer;
    auto r = qb::Token::response(d.value().response, d.value().input, answer);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(parse_response);

void parse_write(benchmark::State& state) {
  qb::json::Arena arena;
  auto d = qb::json::decode<qb::ffi::Parse<qb::TokenInput>>(parse_payload, arena);
  auto r = qb::Token::response(d.value().response, d.value().input, arena);
  for (auto _ : state) {
    std::string out;
    out.reserve(512);
    qb::json::encode(r.value(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(parse_write);

}  // namespace
