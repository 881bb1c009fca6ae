-- A 10-item "/wdc" bulk call with objIds unique per call (a repeated objId
-- is refused as a duplicate). Each item's originUrl is a closed loopback
-- port, so the queued request fails at its first portal call.
dofile(os.getenv("BENCH_LIB") .. "/status_counter.lua")

local origin = "http://127.0.0.1:" .. os.getenv("BENCH_CLOSED_PORT")
local version = os.getenv("BENCH_CSA_VERSION")
local calls = 0

function request()
  calls = calls + 1
  local items = {}
  for i = 1, 10 do
    items[i] = string.format(
      '{"originUrl":"%s","objId":"t%d-c%d-i%d","nodeId":"node-%d",' ..
      '"url":"https://files.example.test/share/%d","name":"Share %d","protocol":"webdav"}',
      origin, thread_index, calls, i, i, i, i)
  end
  local body = '{"resources":[' .. table.concat(items, ",") .. ']}'
  return wrk.format("POST", "/wdc",
    {["Content-Type"] = "application/json", ["x-csa-version"] = version}, body)
end
