-- mwk-service's guard exchange for HAProxy: the action `lua.mwk_guard GUARD_SOCKET` sends the
-- guard a fixed request head with only the headers it reads (every Authorization, then every
-- CF-IPCountry, then the request's own method and target as X-Original-Method and
-- X-Original-URI) and no body, reads its answer to the end, and leaves it in four variables:
--   txn.mwk_status         the guard's status; 0 when it could not be asked or answered nonsense
--   txn.mwk_dest           its X-Mwk-Dest (absent unless sent)
--   txn.mwk_authorization  its X-Mwk-Authorization (absent unless sent)
--   txn.mwk_retry_after    its Retry-After (absent unless sent)
-- The configuration decides what they mean (mwk-proxy.cfg.template). Runs in HAProxy's own
-- threads; the socket calls yield instead of blocking them.

local kTimeoutSeconds = 10
local kReadHeaders = { "authorization", "cf-ipcountry" }

local function ask(socket_path, head)
  local socket = core.tcp()
  socket:settimeout(kTimeoutSeconds)
  local answer = nil
  if socket:connect("unix@" .. socket_path) and socket:send(head) then
    answer = socket:receive("*a")
  end
  socket:close()
  return answer
end

core.register_action("mwk_guard", { "http-req" }, function(txn, socket_path)
  txn:set_var("txn.mwk_status", 0)
  -- Header names come lower-cased; each name's values are numbered from 0.
  local headers = txn.http:req_get_headers()
  local head = { "GET / HTTP/1.0\r\n" }
  for _, name in ipairs(kReadHeaders) do
    local values = headers[name] or {}
    local i = 0
    while values[i] ~= nil do
      head[#head + 1] = name .. ": " .. values[i] .. "\r\n"
      i = i + 1
    end
  end
  head[#head + 1] = "x-original-method: " .. txn.sf:method() .. "\r\n"
  head[#head + 1] = "x-original-uri: " .. txn.sf:url() .. "\r\n"
  head[#head + 1] = "\r\n"

  local answer = ask(socket_path, table.concat(head))
  local status = answer and answer:match("^HTTP/1%.[01] (%d%d%d) ")
  if not status then
    return
  end
  for line in answer:gmatch("([^\r\n]*)\r\n") do
    if line == "" then
      break
    end
    local name, value = line:match("^([^:]+):[ \t]*(.-)[ \t]*$")
    if name then
      name = name:lower()
      if name == "x-mwk-dest" then
        txn:set_var("txn.mwk_dest", value)
      elseif name == "x-mwk-authorization" then
        txn:set_var("txn.mwk_authorization", value)
      elseif name == "retry-after" then
        txn:set_var("txn.mwk_retry_after", value)
      end
    end
  end
  txn:set_var("txn.mwk_status", tonumber(status))
end, 1)
