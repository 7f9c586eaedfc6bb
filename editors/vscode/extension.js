// Contributes the 'stepdap' debug type: launch configurations start the
// adapter (the configured Python 2.7 running stepdap) on standard
// input/output; attach configurations connect to the program, which is
// the debug server itself (python2.7 -m stepdap --listen PORT ...).
'use strict';
const vscode = require('vscode');

class AdapterFactory {
  createDebugAdapterDescriptor(session) {
    const config = session.configuration;
    if (config.request === 'attach') {
      const connect = config.connect || {};
      return new vscode.DebugAdapterServer(connect.port || 5678, connect.host || '127.0.0.1');
    }
    const settings = vscode.workspace.getConfiguration('stepdap');
    return new vscode.DebugAdapterExecutable(settings.get('python', 'python2.7'),
      settings.get('adapterArgs', ['-m', 'stepdap']));
  }
}

class ConfigurationProvider {
  resolveDebugConfiguration(folder, config) {
    if (!config.type && !config.request && !config.name) {
      const editor = vscode.window.activeTextEditor;
      if (editor && editor.document.languageId === 'python') {
        return { type: 'stepdap', request: 'launch', name: 'Python 2.7: current file',
          program: editor.document.fileName };
      }
    }
    if (config.request === 'launch' && !config.program) {
      return vscode.window.showInformationMessage('stepdap: the launch configuration needs a "program"')
        .then(() => undefined);
    }
    return config;
  }
}

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('stepdap', new AdapterFactory()),
    vscode.debug.registerDebugConfigurationProvider('stepdap', new ConfigurationProvider()));
}

function deactivate() {}

module.exports = { activate, deactivate };
