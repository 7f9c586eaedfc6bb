-- nvim-dap configuration for stepdap, the Python 2.7 debug adapter.
-- Put this file on your runtimepath (for example ~/.config/nvim/lua/stepdap.lua)
-- and call require('stepdap').setup({ python = 'python2.7' }) after nvim-dap loads.
--
-- Launch: nvim-dap starts `python2.7 -m stepdap` (after `pip install` of the
-- repository) and talks DAP on its stdin/stdout; the program runs inside it.
-- Attach: start the program with `python2.7 -m stepdap --listen 5678 prog.py`
-- (or call stepdap.listen(5678) in it); nvim-dap connects to that port.
local M = {}

function M.setup(opts)
  opts = opts or {}
  local dap = require('dap')
  local python = opts.python or 'python2.7'
  -- For a source checkout without installing: args = { '<repo>/debugger/stepdap/__main__.py' }.
  local args = opts.args or { '-m', 'stepdap' }

  dap.adapters.stepdap = function(callback, config)
    if config.request == 'attach' then
      local connect = config.connect or {}
      callback({ type = 'server', host = connect.host or '127.0.0.1', port = connect.port or 5678 })
    else
      callback({ type = 'executable', command = python, args = args })
    end
  end

  dap.configurations.python = dap.configurations.python or {}
  table.insert(dap.configurations.python, {
    type = 'stepdap',
    request = 'launch',
    name = 'Python 2.7: current file (stepdap)',
    program = '${file}',
    args = {},
    cwd = '${workspaceFolder}',
    stopOnEntry = false,
    justMyCode = true,
  })
  table.insert(dap.configurations.python, {
    type = 'stepdap',
    request = 'attach',
    name = 'Python 2.7: attach (stepdap)',
    connect = { host = '127.0.0.1', port = 5678 },
    pathMappings = { { localRoot = vim.fn.getcwd(), remoteRoot = '.' } },
    justMyCode = true,
  })
end

return M
