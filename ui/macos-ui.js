// The plenko installer's windows on macOS, run by osascript as JavaScript
// for Automation:
//
//   osascript -l JavaScript macos-ui.js MODE ARGS...
//
//   setup   DEFAULT_ORIGIN              one window asking for the gateway and the
//                                       tenant key; prints {"gateway","apiKey","canceled"}
//   alert   TITLE MESSAGE error|information
//   success ORIGIN [NOTES]              the install succeeded; NOTES, when given,
//                                       are what the user should know (one per line)
//   verify  ORIGIN KEY_STATE true|false [NOTES]  the outcome of a verification, and what else failed
//   status  INSTALLER_PATH ORIGIN       the menu bar app; ends when the user quits
//
// A run that completes exits with status 0; a bad command line or a failure
// throws, which makes osascript exit with a non-zero status and the
// installer fall back to its own dialogs.

ObjC.import('Cocoa');

// AppKit values that current SDK headers declare as static constants, which
// the bridge may not offer: written out, so that a missing one can never
// turn a confirmed setup into a cancel.
const ALERT_FIRST_BUTTON_RETURN = 1000;
const VARIABLE_STATUS_ITEM_LENGTH = -1;
const O_WRONLY = 1;
const STDERR = 2;

// The installer reads standard output and standard error together and
// takes them for the answer, which must be the JSON alone; AppKit logs to
// standard error (input method messages when a text field becomes active,
// from macOS 14 on). So standard error goes to /dev/null from the start,
// and the answer leaves as the run handler's return value.
function silenceStandardError() {
  ObjC.bindFunction('open', ['int', ['char *', 'int']]);
  ObjC.bindFunction('dup2', ['int', ['int', 'int']]);
  const nullDevice = $.open('/dev/null', O_WRONLY);
  if (nullDevice >= 0) $.dup2(nullDevice, STDERR);
}

const MODES = {
  setup: { arity: 1, run: setup },
  alert: { arity: 3, run: alert },
  success: { arity: [1, 2], run: success },
  verify: { arity: [3, 4], run: verify },
  status: { arity: 2, run: status },
};

function run(argv) {
  silenceStandardError();
  const words = Array.from(argv || []);
  const mode = MODES[words[0]];
  if (!mode) throw new Error('unknown mode: ' + String(words[0]));
  const args = words.slice(1);
  const arities = [].concat(mode.arity);
  if (!arities.includes(args.length)) {
    throw new Error(words[0] + ' takes ' + arities.join(' or ') + ' arguments, got ' + args.length);
  }
  const output = mode.run.apply(null, args);
  return output === undefined ? '' : output;
}

// Brings the app's windows to the front with keyboard focus, so that a key
// is never typed into the window behind. activateIgnoringOtherApps: does
// nothing from macOS 14 on, where activate takes its place.
function frontmost() {
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);
  if (app.respondsToSelector('activate')) {
    app.activate;
  } else {
    app.activateIgnoringOtherApps(true);
  }
  return app;
}

// osascript has no main menu, so without one Cmd-V (a key is pasted, not
// typed), Cmd-C, Cmd-X, Cmd-A and Cmd-Z do nothing. The items have no
// target: they go to whichever field has the focus.
const EDIT_ACTIONS = [
  ['Undo', 'undo:', 'z'],
  ['Cut', 'cut:', 'x'],
  ['Copy', 'copy:', 'c'],
  ['Paste', 'paste:', 'v'],
  ['Select All', 'selectAll:', 'a'],
];

function installEditMenu(app) {
  const mainMenu = $.NSMenu.alloc.initWithTitle('');
  const editItem = $.NSMenuItem.alloc.initWithTitleActionKeyEquivalent('Edit', null, '');
  const edit = $.NSMenu.alloc.initWithTitle('Edit');
  for (const [title, action, key] of EDIT_ACTIONS) {
    edit.addItem($.NSMenuItem.alloc.initWithTitleActionKeyEquivalent(title, action, key));
  }
  editItem.submenu = edit;
  mainMenu.addItem(editItem);
  app.mainMenu = mainMenu;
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
  installEditMenu(frontmost());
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
  // Tab goes from one field to the other and back.
  gateway.nextKeyView = apiKey;
  apiKey.nextKeyView = gateway;
  window.window.initialFirstResponder = apiKey;
  window.layout;
  window.window.orderFrontRegardless;

  if (window.runModal !== ALERT_FIRST_BUTTON_RETURN) {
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

function success(origin, notes) {
  showNotice(
    'Claude Code is protected',
    'Gateway: ' + origin + '\nTenant key: configured\n\nFully quit Claude Code, reopen it, then send a test prompt.' +
      (notes ? '\n\n' + notes : ''),
    false,
  );
}

function verify(origin, keyState, ok, notes) {
  if (ok !== 'true' && ok !== 'false') throw new Error('verify takes true or false');
  if (ok === 'true') {
    showNotice('Protection is active', 'Gateway: ' + origin + '\nTenant key: ' + keyState, false);
    return;
  }
  showNotice(
    'Setup needs attention',
    'Gateway: ' + (origin || '(not set)') + '\nTenant key: ' + keyState +
      '\n\nRun the installer again to repair these settings.' +
      (notes ? '\n\n' + notes : ''),
    true,
  );
}

// The status app: it checks protection itself, with the installer's own
// -verify -json, in a child whose end a timer notices (the menu never
// waits): at start, on wake, when asked, when a file that decides
// protection changes (looked at every 30 seconds) and on a schedule. The
// gateway is asked at most once every 15 minutes unless the user asks; a
// check for a changed file asks it nothing (-no-probe).
const POLL_SECONDS = 30;
const PROBE_SECONDS = 15 * 60;
const FAILURES_SHOWN = 3;
const FOLDERS_SHOWN = 5;
const CONTROL_STATE_ON = 1;
const CONTROL_STATE_OFF = 0;

// The three states, each with its glyph and words; "checking" only until
// the first check has ended.
const STATES = {
  checking: { glyph: 'plenko \u2026', headline: 'Checking protection\u2026', tip: 'Checking Claude Code protection' },
  protected: { glyph: 'plenko \u2713', headline: 'Protection is active', tip: 'Claude Code protection is active' },
  'not protected': {
    glyph: 'plenko \u2717',
    headline: 'Not protected',
    tip: 'Claude Code is not protected: it can send prompts past the gateway',
  },
  'gateway unreachable': {
    glyph: 'plenko \u26A0',
    headline: 'Gateway unreachable',
    tip: 'The gateway cannot be reached: Claude Code sends nothing elsewhere, but cannot work until it answers',
  },
};

// What a user is told when the state changes to it.
const NOTIFICATIONS = {
  protected: 'Claude Code is protected again.',
  'not protected': 'Claude Code is no longer protected: open the plenko menu to see why.',
  'gateway unreachable': 'The plenko gateway cannot be reached. Claude Code sends nothing elsewhere, but cannot work until it answers.',
};

// The files that decide protection beside those the last report named: the
// startup files, Claude Code's settings and .claude.json, the managed
// folders and profiles.
function fixedWatchedFiles(home, user) {
  const managed = '/Library/Application Support/ClaudeCode';
  return [
    '.zshrc', '.zprofile', '.zshenv', '.bashrc', '.bash_profile', '.profile', '.config/fish/config.fish',
    '.config/environment.d/plenko-claude-code-gateway.conf', '.claude.json', '.claude', '.claude/settings.json',
    '.claude/settings.local.json',
  ].map((name) => home + '/' + name).concat([
    managed, managed + '/managed-settings.json', managed + '/managed-settings.d',
    '/Library/Managed Preferences/com.anthropic.claudecode.plist',
    '/Library/Managed Preferences/' + user + '/com.anthropic.claudecode.plist',
  ]);
}

// A folder's own files that Claude Code reads there.
function folderFiles(folder) {
  return ['/.claude', '/.claude/settings.json', '/.claude/settings.local.json', '/.mcp.json'].map((name) => folder + name);
}

const statusApp = {
  installer: '', origin: '', item: null, menu: null, target: null, child: null,
  state: 'checking', gateway: 'not checked', report: null, watched: [], stamps: '',
  check: null, pending: null, lastProbe: -Infinity, lastPoll: 0, toggle: null, uninstall: null, atLogin: false,
};

function now() {
  return $.NSDate.date.timeIntervalSince1970;
}

// The installer again, with nothing of ours for its streams (a child that
// held osascript's output open would keep the first installer waiting);
// output, when given, is a file for its standard output.
function startInstaller(args, output) {
  const task = $.NSTask.alloc.init;
  task.launchPath = statusApp.installer;
  task.arguments = $(args);
  task.standardInput = $.NSFileHandle.fileHandleWithNullDevice;
  task.standardOutput = output ? $.NSFileHandle.fileHandleForWritingAtPath(output) : $.NSFileHandle.fileHandleWithNullDevice;
  task.standardError = $.NSFileHandle.fileHandleWithNullDevice;
  task.launch;
  return task;
}

// The gateway in the user's launchd session, where an install puts it.
function sessionGateway() {
  const task = $.NSTask.alloc.init;
  const pipe = $.NSPipe.pipe;
  task.launchPath = '/bin/launchctl';
  task.arguments = $(['getenv', 'ANTHROPIC_BASE_URL']);
  task.standardInput = $.NSFileHandle.fileHandleWithNullDevice;
  task.standardOutput = pipe;
  task.standardError = $.NSFileHandle.fileHandleWithNullDevice;
  task.launch;
  const data = pipe.fileHandleForReading.readDataToEndOfFile;
  task.waitUntilExit;
  return $.NSString.alloc.initWithDataEncoding(data, $.NSUTF8StringEncoding).js.trim();
}

// One check at a time; a check asked for while one runs follows it (asking
// the gateway if either wanted it).
function requestCheck(probe) {
  if (statusApp.check) {
    statusApp.pending = { probe: probe || (statusApp.pending !== null && statusApp.pending.probe) };
    return;
  }
  const output = $.NSTemporaryDirectory().js + 'plenko-status-' + $.NSProcessInfo.processInfo.processIdentifier + '.json';
  $.NSFileManager.defaultManager.createFileAtPathContentsAttributes(output, null, null);
  const args = ['-verify', '-json', '-all-folders'].concat(probe ? [] : ['-no-probe']);
  if (probe) statusApp.lastProbe = now();
  statusApp.check = { task: startInstaller(args, output), output, probe };
}

function finishCheck() {
  const check = statusApp.check;
  if (!check || check.task.isRunning) return;
  statusApp.check = null;
  const text = $.NSString.stringWithContentsOfFileEncodingError(check.output, $.NSUTF8StringEncoding, null);
  $.NSFileManager.defaultManager.removeItemAtPathError(check.output, null);
  let report = null;
  try {
    report = JSON.parse(text ? text.js : '');
  } catch (error) {
    report = null;
  }
  applyReport(report, check, check.task.terminationStatus);
  if (statusApp.pending) {
    const pending = statusApp.pending;
    statusApp.pending = null;
    requestCheck(pending.probe);
  }
}

// The state a report shows. A check that asked the gateway nothing keeps
// what the last one that asked it found.
function stateOf(report, probed) {
  if (!report || typeof report.protection !== 'string' || !STATES[report.protection]) return 'not protected';
  if (probed || !report.gateway) return report.protection;
  if (report.protection === 'protected' && statusApp.gateway === 'unreachable') return 'gateway unreachable';
  return report.protection;
}

function applyReport(report, check, exitStatus) {
  if (report && report.gateway && check.probe) statusApp.gateway = report.gateway.state;
  statusApp.report = report || { failure: 'The check could not run (exit status ' + exitStatus + ').' };
  if (report) {
    statusApp.atLogin = report.statusAtLogin === true;
    if (report.baseUrl) statusApp.origin = report.baseUrl;
  }
  const previous = statusApp.state;
  statusApp.state = stateOf(report, check.probe);
  statusApp.watched = watchedFiles(report);
  statusApp.stamps = stampsOf(statusApp.watched);
  showState();
  if (previous !== 'checking' && previous !== statusApp.state) notify(NOTIFICATIONS[statusApp.state]);
}

function notify(text) {
  const app = Application.currentApplication();
  app.includeStandardAdditions = true;
  app.displayNotification(text, { withTitle: 'plenko' });
}

function watchedFiles(report) {
  const home = $.NSHomeDirectory().js;
  const files = fixedWatchedFiles(home, $.NSUserName().js);
  if (report) {
    for (const verdict of report.verdicts || []) if (verdict.source) files.push(verdict.source);
    for (const folder of report.folders || []) files.push(folder.path, ...folderFiles(folder.path));
  }
  return Array.from(new Set(files));
}

// The modification times (and sizes) of the files, as one text: a file
// made, changed or removed changes it.
function stampsOf(files) {
  const manager = $.NSFileManager.defaultManager;
  return files.map((file) => {
    const attributes = manager.attributesOfItemAtPathError(file, null);
    if (!attributes || attributes.isNil()) return '-';
    return attributes.fileModificationDate.timeIntervalSince1970 + ':' + attributes.fileSize;
  }).join(' ');
}

// Every second: a child that has ended is taken in; every 30 seconds the
// files are looked at; every 15 minutes the gateway is asked.
function tick() {
  finishCheck();
  checkReconfigure();
  finishToggle();
  finishUninstall();
  const time = now();
  if (time - statusApp.lastPoll >= POLL_SECONDS) {
    statusApp.lastPoll = time;
    if (statusApp.state !== 'checking' && stampsOf(statusApp.watched) !== statusApp.stamps) requestCheck(false);
  }
  if (time - statusApp.lastProbe >= PROBE_SECONDS) requestCheck(true);
}

// After a sleep the network, the gateway and the files may all have changed.
function woke() {
  requestCheck(now() - statusApp.lastProbe >= PROBE_SECONDS);
}

// Reconfigure opens the setup window with the gateway in use and installs
// without a status app of its own: this one stays the only status item and
// checks again once that install has succeeded.
function reconfigure() {
  if (statusApp.child && statusApp.child.isRunning) return;
  statusApp.child = startInstaller(['-configure', '-exit-after-install', '-gateway', statusApp.origin]);
}

function checkReconfigure() {
  const child = statusApp.child;
  if (!child || child.isRunning) return;
  statusApp.child = null;
  if (child.terminationStatus !== 0) return;
  const origin = sessionGateway();
  if (origin) statusApp.origin = origin;
  showState();
  requestCheck(true);
}

function toggleLogin() {
  if (statusApp.toggle) return;
  const on = !statusApp.atLogin;
  statusApp.toggle = { task: startInstaller(['-login-item', on ? 'on' : 'off']), on };
}

function finishToggle() {
  const toggle = statusApp.toggle;
  if (!toggle || toggle.task.isRunning) return;
  statusApp.toggle = null;
  if (toggle.task.terminationStatus === 0) statusApp.atLogin = toggle.on;
  showState();
}

// Uninstall asks first; the installer shows its own notice, and the app
// then ends (after a failure, whose notice the installer showed, it stays).
function uninstall() {
  if (statusApp.uninstall) return;
  frontmost();
  const confirm = $.NSAlert.alloc.init;
  confirm.messageText = 'Uninstall plenko protection?';
  confirm.informativeText =
    'Claude Code will no longer be pointed at the plenko gateway, the tenant key is removed from your settings, ' +
    'and this menu closes.';
  confirm.addButtonWithTitle('Uninstall');
  confirm.addButtonWithTitle('Cancel');
  if (confirm.runModal !== ALERT_FIRST_BUTTON_RETURN) return;
  statusApp.uninstall = startInstaller(['-uninstall']);
}

function finishUninstall() {
  const task = statusApp.uninstall;
  if (!task || task.isRunning) return;
  statusApp.uninstall = null;
  if (task.terminationStatus === 0) {
    $.NSApplication.sharedApplication.terminate(null);
    return;
  }
  requestCheck(false);
}

function menuTarget() {
  if (!$.PlenkoStatusTarget) {
    ObjC.registerSubclass({
      name: 'PlenkoStatusTarget',
      methods: {
        'checkNow:': { types: ['void', ['id']], implementation: () => requestCheck(true) },
        'reconfigure:': { types: ['void', ['id']], implementation: () => reconfigure() },
        'toggleLogin:': { types: ['void', ['id']], implementation: () => toggleLogin() },
        'uninstall:': { types: ['void', ['id']], implementation: () => uninstall() },
        'tick:': { types: ['void', ['id']], implementation: () => tick() },
        'woke:': { types: ['void', ['id']], implementation: () => woke() },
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
  return item;
}

// The text after "FAIL: ", one line.
function failureText(verdict) {
  return String(verdict.text || '').replace(/\s+/g, ' ');
}

// The menu for the state: what is wrong and what fixes it (each FAIL line
// says both), and each folder whose own files open a road.
function showState() {
  const look = STATES[statusApp.state];
  statusApp.item.button.title = look.glyph;
  statusApp.item.button.toolTip = look.tip;
  const menu = statusApp.menu;
  menu.removeAllItems;
  addItem(menu, look.headline, null, null);
  const report = statusApp.report;
  if (statusApp.state === 'gateway unreachable') {
    addItem(menu, 'Claude Code sends nothing elsewhere, but cannot work until the gateway answers.', null, null);
  }
  if (statusApp.state === 'not protected' && report) {
    if (report.failure) addItem(menu, report.failure, null, null);
    const here = (report.verdicts || []).filter((v) => v.verdict === 'FAIL' && !String(v.text).startsWith('in '));
    for (const verdict of here.slice(0, FAILURES_SHOWN)) addItem(menu, failureText(verdict), null, null);
    if (here.length > FAILURES_SHOWN) addItem(menu, 'and ' + (here.length - FAILURES_SHOWN) + ' more (Check Now, or -verify)', null, null);
  }
  const roads = ((report && report.folders) || []).filter((folder) => folder.failures && folder.failures.length > 0);
  if (roads.length > 0) {
    menu.addItem($.NSMenuItem.separatorItem);
    addItem(menu, 'Folders whose own files open a road:', null, null);
    for (const folder of roads.slice(0, FOLDERS_SHOWN)) {
      addItem(menu, folder.path + ': ' + failureText(folder.failures[0]), null, null);
    }
    if (roads.length > FOLDERS_SHOWN) addItem(menu, 'and ' + (roads.length - FOLDERS_SHOWN) + ' more folders', null, null);
  }
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Gateway: ' + (statusApp.origin || '(not set)'), null, null);
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Check Now', 'checkNow:', statusApp.target);
  addItem(menu, 'Reconfigure\u2026', 'reconfigure:', statusApp.target);
  const login = addItem(menu, 'Start at Login', 'toggleLogin:', statusApp.target);
  login.state = statusApp.atLogin ? CONTROL_STATE_ON : CONTROL_STATE_OFF;
  addItem(menu, 'Uninstall\u2026', 'uninstall:', statusApp.target);
  menu.addItem($.NSMenuItem.separatorItem);
  addItem(menu, 'Quit', 'quit:', statusApp.target);
}

function status(installer, origin) {
  statusApp.installer = installer;
  statusApp.origin = origin;
  const app = $.NSApplication.sharedApplication;
  app.setActivationPolicy($.NSApplicationActivationPolicyAccessory);

  statusApp.item = $.NSStatusBar.systemStatusBar.statusItemWithLength(VARIABLE_STATUS_ITEM_LENGTH);
  statusApp.target = menuTarget();
  statusApp.menu = $.NSMenu.alloc.initWithTitle('plenko');
  statusApp.menu.autoenablesItems = false;
  statusApp.item.menu = statusApp.menu;
  showState();

  $.NSWorkspace.sharedWorkspace.notificationCenter.addObserverSelectorNameObject(
    statusApp.target, 'woke:', 'NSWorkspaceDidWakeNotification', null);
  statusApp.lastPoll = now();
  requestCheck(true);
  $.NSTimer.scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(1, statusApp.target, 'tick:', null, true);

  app.run;  // until Quit, or an uninstall, ends the process
}
