// The plenko installer's windows on macOS, run by osascript as JavaScript
// for Automation:
//
//   osascript -l JavaScript macos-ui.js MODE ARGS...
//
//   setup   DEFAULT_ORIGIN              one window asking for the gateway and the
//                                       tenant key; prints {"gateway","apiKey","canceled"}
//   alert   TITLE MESSAGE error|information
//   success ORIGIN                      the install succeeded
//   verify  ORIGIN KEY_STATE true|false the outcome of a verification
//   status  INSTALLER_PATH ORIGIN       the menu bar app; ends when the user quits
//
// A run that completes exits with status 0; a bad command line or a failure
// throws, which makes osascript exit with a non-zero status and the
// installer fall back to its own dialogs.

ObjC.import('Cocoa');

const MODES = {
  setup: { arity: 1, run: setup },
  alert: { arity: 3, run: alert },
  success: { arity: 1, run: success },
  verify: { arity: 3, run: verify },
  status: { arity: 2, run: status },
};

function run(argv) {
  const words = Array.from(argv || []);
  const mode = MODES[words[0]];
  if (!mode) throw new Error('unknown mode: ' + String(words[0]));
  const args = words.slice(1);
  if (args.length !== mode.arity) {
    throw new Error(words[0] + ' takes ' + mode.arity + ' arguments, got ' + args.length);
  }
  const output = mode.run.apply(null, args);
  return output === undefined ? '' : output;
}

function frontmost() {
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  app.activateIgnoringOtherApps(true);
  return app;
}

function labelAt(text, y) {
  const label = $.NSTextField.labelWithString(text);
  label.frame = $.NSMakeRect(0, y, 320, 18);
  return label;
}

function fieldAt(kind, y, value) {
  const field = kind.alloc.initWithFrame($.NSMakeRect(0, y, 320, 24));
  field.stringValue = value;
  return field;
}

function setup(defaultOrigin) {
  frontmost();
  const window = $.NSAlert.alloc.init;
  window.messageText = 'Protect Claude Code with plenko';
  window.informativeText =
    'Enter your plenko gateway and tenant key. The key is checked with the gateway before anything is saved.';
  window.addButtonWithTitle('Continue');
  window.addButtonWithTitle('Cancel');

  const form = $.NSView.alloc.initWithFrame($.NSMakeRect(0, 0, 320, 100));
  const gateway = fieldAt($.NSTextField, 54, defaultOrigin);
  const apiKey = fieldAt($.NSSecureTextField, 0, '');
  form.addSubview(labelAt('Gateway URL', 80));
  form.addSubview(gateway);
  form.addSubview(labelAt('Tenant key', 26));
  form.addSubview(apiKey);
  window.accessoryView = form;
  window.window.initialFirstResponder = apiKey;

  if (window.runModal !== $.NSAlertFirstButtonReturn) {
    return JSON.stringify({ gateway: '', apiKey: '', canceled: true });
  }
  return JSON.stringify({ gateway: gateway.stringValue.js, apiKey: apiKey.stringValue.js, canceled: false });
}

function showNotice(title, message, isError) {
  frontmost();
  const notice = $.NSAlert.alloc.init;
  notice.alertStyle = isError ? $.NSAlertStyleCritical : $.NSAlertStyleInformational;
  notice.messageText = title;
  notice.informativeText = message;
  notice.addButtonWithTitle('OK');
  notice.runModal;
}

function alert(title, message, kind) {
  if (kind !== 'error' && kind !== 'information') throw new Error('alert kind must be error or information');
  showNotice(title, message, kind === 'error');
}

function success(origin) {
  showNotice(
    'Claude Code is protected',
    'Gateway: ' + origin + '\nTenant key: configured\n\nFully quit Claude Code, reopen it, then send a test prompt.',
    false,
  );
}

function verify(origin, keyState, ok) {
  if (ok !== 'true' && ok !== 'false') throw new Error('verify takes true or false');
  if (ok === 'true') {
    showNotice('Protection is active', 'Gateway: ' + origin + '\nTenant key: ' + keyState, false);
    return;
  }
  showNotice(
    'Setup needs attention',
    'Gateway: ' + (origin || '(not set)') + '\nTenant key: ' + keyState +
      '\n\nRun the installer again to repair these settings.',
    true,
  );
}

// The menu's actions start the installer again; it shows its own windows.
const statusApp = { installer: '' };

function startInstaller(flag) {
  $.NSTask.launchedTaskWithLaunchPathArguments(statusApp.installer, $([flag]));
}

function menuTarget() {
  if (!$.PlenkoStatusTarget) {
    ObjC.registerSubclass({
      name: 'PlenkoStatusTarget',
      methods: {
        'verifyNow:': { types: ['void', ['id']], implementation: () => startInstaller('-verify') },
        'reconfigure:': { types: ['void', ['id']], implementation: () => startInstaller('-configure') },
        'quit:': { types: ['void', ['id']], implementation: () => $.NSApplication.sharedApplication.terminate(null) },
      },
    });
  }
  return $.PlenkoStatusTarget.alloc.init;
}

function addItem(menu, title, action, target) {
  const item = $.NSMenuItem.alloc.initWithTitleActionKeyEquivalent(title, action, '');
  if (target) {
    item.target = target;
  } else {
    item.enabled = false;
  }
  menu.addItem(item);
}

function status(installer, origin) {
  statusApp.installer = installer;
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);

  const item = $.NSStatusBar.systemStatusBar.statusItemWithLength($.NSVariableStatusItemLength);
  item.button.title = 'plenko \u2713';
  item.button.toolTip = 'Claude Code protection is active';

  const target = menuTarget();
  const menu = $.NSMenu.alloc.initWithTitle('plenko');
  menu.autoenablesItems = false;
  addItem(menu, 'Protection is active', null, null);
  addItem(menu, 'Gateway: ' + origin, null, null);
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Verify now', 'verifyNow:', target);
  addItem(menu, 'Reconfigure\u2026', 'reconfigure:', target);
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Quit', 'quit:', target);
  item.menu = menu;

  app.run;  // until Quit ends the process
}
