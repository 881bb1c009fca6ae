-- Counts the status of every answer per wrk thread and prints the mix at the
-- end. Loaded by the other scripts (dofile), which set up the requests.
local threads = {}

function setup(thread)
  thread:set("thread_index", #threads + 1)
  table.insert(threads, thread)
end

statuses = {}

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  local mix = {}
  for _, t in ipairs(threads) do
    for code, n in pairs(t:get("statuses")) do
      mix[code] = (mix[code] or 0) + n
    end
  end
  local codes = {}
  for code in pairs(mix) do table.insert(codes, code) end
  table.sort(codes)
  local total = summary.requests
  local secs = summary.duration / 1e6
  io.write(string.format("SUMMARY requests=%d rps=%.0f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f errors=%d",
    total, total / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
  for _, code in ipairs(codes) do
    io.write(string.format(" %d=%d", code, mix[code]))
  end
  io.write("\n")
end
