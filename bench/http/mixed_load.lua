-- The read side of bench/http/mixed_load.sh: what 20 sync clients ask of the
-- server all day. Per connection, in a fixed rotation: downloads (whole files,
-- ranges, revalidation), file lists with the client headers (plain, with the
-- project password, with a stale tag), pings, the project listings and a
-- change-feed look without waiting.
--
-- Environment: LOAD_DELAY_MS (pause before each request of a connection, 5),
-- LOAD_CLIENTS (distinct client ids, 20).

local delayMs = tonumber(os.getenv("LOAD_DELAY_MS") or "5")
local clients = tonumber(os.getenv("LOAD_CLIENTS") or "20")

local threads = {}
function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end

local n = 0
local tid = 0

function init(args)
  tid = tonumber(wrk.thread:get("tid")) or 0
  n = tid * 7919
end

function delay()
  return delayMs
end

local downloads = {
  "/download_file/Alpha/content/fixed/small-1.bin",
  "/download_file/Alpha/content/fixed/small-2.bin",
  "/download_file/Alpha/content/fixed/medium.bin",
  "/download_file/Beta/content/tracks/t-3.bin",
  "/download_file/Beta/content/tracks/t-17.bin",
  "/download_file/Gamma/content/cars/c-5.bin",
  "/download_file/Alpha/content/fixed/rename-1.bin",  -- renamed back and forth: 200 or 404
  "/download_file/Alpha/content/fixed/missing.bin",   -- 404
}

local platforms = { "windows", "linux", "darwin" }
local languages = { "de", "en", "fr" }
local series = { "Alpha", "Alpha,Beta", "Beta,Gamma", "," }

local function base()
  return { ["Host"] = "localhost" }
end

local function clientHeaders(c)
  local h = base()
  h["X-Client-ID"] = string.format("client-%02d", c)
  h["X-Autostart"] = (c % 2 == 0) and "true" or "0"
  h["X-AutoSync-Enabled"] = (c % 3 == 0) and "yes" or "false"
  h["X-Configured"] = "1"
  h["X-AutoSync-Series"] = series[c % #series + 1]
  return h
end

function request()
  n = n + 1
  local c = n % clients
  local k = n % 20
  if k < 8 then
    local h = base()
    if k == 3 then h["Range"] = "bytes=100-4195" end
    if k == 5 then h["If-Modified-Since"] = "Thu, 01 Jan 2099 00:00:00 GMT" end
    local path = downloads[n % #downloads + 1]
    if path:find("/Gamma/", 1, true) then h["X-Project-Password"] = "pw" end
    return wrk.format("GET", path, h)
  elseif k < 14 then
    local h = clientHeaders(c)
    local project = "Alpha"
    if k == 9 or k == 12 then project = "Beta" end
    if k == 10 then
      project = "Gamma"
      h["X-Project-Password"] = "pw"
    end
    if k == 11 then h["If-None-Match"] = "\"0-0\"" end
    return wrk.format("GET", "/file_list/" .. project, h)
  elseif k < 18 then
    local h = base()
    h["Content-Type"] = "application/json"
    local body = string.format(
      '{"client_id":"client-%02d","version":"1.%d.0","platform":"%s","language":"%s","ts":"2024-05-01T10:00:00Z"' ..
      ',"autostart":%s,"auto_sync_series":["Alpha","Beta"]}',
      c, n % 4, platforms[c % #platforms + 1], languages[c % #languages + 1], (c % 2 == 0) and "true" or "false")
    return wrk.format("POST", "/client_ping", h, body)
  elseif k == 18 then
    return wrk.format("GET", (n % 40 == 18) and "/list_projects" or "/list_projects_meta", base())
  else
    return wrk.format("GET", "/changes?since=0&wait=0", base())
  end
end

-- Status counts per thread, summed in done(), so that a run that only
-- collected errors is noticed.
local counted = { 200, 204, 206, 304, 401, 404 }
s200, s204, s206, s304, s401, s404, sother = 0, 0, 0, 0, 0, 0, 0
function response(status, headers, body)
  if status == 200 then s200 = s200 + 1
  elseif status == 204 then s204 = s204 + 1
  elseif status == 206 then s206 = s206 + 1
  elseif status == 304 then s304 = s304 + 1
  elseif status == 401 then s401 = s401 + 1
  elseif status == 404 then s404 = s404 + 1
  else sother = sother + 1 end
end

function done(summary, latency, requests)
  local line = string.format("requests %d, socket errors: connect %d, read %d, write %d, timeout %d; statuses:",
    summary.requests, summary.errors.connect, summary.errors.read, summary.errors.write, summary.errors.timeout)
  for _, code in ipairs(counted) do
    local total = 0
    for _, t in ipairs(threads) do total = total + (tonumber(t:get("s" .. code)) or 0) end
    line = line .. string.format(" %d=%d", code, total)
  end
  local other = 0
  for _, t in ipairs(threads) do other = other + (tonumber(t:get("sother")) or 0) end
  io.write(line .. string.format(" other=%d\n", other))
end
