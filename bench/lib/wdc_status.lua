-- "/wdc/status" as the portal's page asks it: a list of objIds.
dofile(os.getenv("BENCH_LIB") .. "/status_counter.lua")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-csa-version"] = os.getenv("BENCH_CSA_VERSION")
wrk.body = '["drive-101","drive-102","drive-103","drive-104","drive-105"]'
