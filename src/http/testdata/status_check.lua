-- wrk script for GET /status on an idle agent: counts the replies that are not status 200
-- with the body {"code":200,"status":0} and prints "bad replies: N" at the end.
--   wrk -t2 -c64 -d10s -s status_check.lua http://127.0.0.1:PORT/status
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

function response(status, headers, body)
  if status ~= 200 or body ~= '{"code":200,"status":0}' then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("bad")
  end
  io.write(string.format("bad replies: %d\n", total))
end
