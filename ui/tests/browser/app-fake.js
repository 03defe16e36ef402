// A small stand-in for the native side behind the fake bridge: an app store
// that starts empty, local sessions whose output channel echoes what is
// written to them, and the window operations the page calls. Installed by
// the browser tests after fake-bridge.js; everything it does is recorded in
// window.__quorlFake.calls and window.__app.
(function installAppFake(global) {
  'use strict';
  var fake = global.__quorlFake;
  var app = (global.__app = {
    sessions: [],
    channels: {}, // session id -> channel value
    nextId: 1,
    echo: true,
    attachFailures: {}, // session id -> how many attaches to reject
    history: {}, // session id -> text an attach replays
    store: { workspaces: [], hosts: [], preferences: {}, windowState: [] },
    send: function (id, message) {
      fake.send(app.channels[id], message);
    },
    sendText: function (id, text) {
      app.send(id, { type: 'Data', data: Array.from(new TextEncoder().encode(text)) });
    },
  });
  fake.respond('app_store_get', function () {
    return JSON.parse(JSON.stringify(app.store));
  });
  fake.respond('app_store_workspace_create', function (args) {
    var ws = { id: 'w-' + app.nextId++, name: args.name, hostIds: [], tabs: [], saved: false };
    app.store.workspaces.push(ws);
    return ws;
  });
  fake.respond('app_store_set_workspaces', function (args) {
    app.store.workspaces = args.workspaces;
    return null;
  });
  fake.respond('app_store_workspace_update', function (args) {
    var i = app.store.workspaces.findIndex(function (w) {
      return w.id === args.workspace.id;
    });
    if (i < 0) throw 'Workspace not found';
    app.store.workspaces[i] = args.workspace;
    return null;
  });
  fake.respond('app_store_workspace_delete', function (args) {
    if (app.store.workspaces.length <= 1) throw 'Cannot delete the last workspace';
    app.store.workspaces = app.store.workspaces.filter(function (w) {
      return w.id !== args.workspaceId;
    });
    return null;
  });
  fake.respond('app_store_set_preferences', function (args) {
    app.store.preferences = args.preferences;
    return null;
  });
  ['app_store_save_window_state', 'open_new_window', 'app_store_save_window_state', 'app_store_migrate', 'orchestrator_update_status'].forEach(function (cmd) {
    fake.respond(cmd, function () {
      return null;
    });
  });
  fake.respond('session_list', function () {
    return app.sessions.slice();
  });
  fake.respond('session_create', function (args) {
    var s = { id: 's' + app.nextId++, name: args.name || 'zsh', host_id: 'local', status: 'running', cwd: args.cwd || '/home/ann', tags: [] };
    app.sessions.push(s);
    return s;
  });
  fake.respond('remote_session_attach', function (args) {
    app.channels[args.sessionId] = args.onOutput;
    return null;
  });
  fake.respond('session_attach', function (args) {
    if (app.attachFailures[args.sessionId] > 0) {
      app.attachFailures[args.sessionId]--;
      throw 'Session not found: ' + args.sessionId;
    }
    app.channels[args.sessionId] = args.onOutput;
    // The session's history, sent first on the channel as the daemon does.
    var history = app.history[args.sessionId];
    if (history) {
      var id = args.sessionId;
      setTimeout(function () {
        app.sendText(id, history);
      }, 0);
    }
    return null;
  });
  fake.respond('session_rename', function (args) {
    app.sessions.forEach(function (s) {
      if (s.id === args.sessionId) s.name = args.name;
    });
    return null;
  });
  fake.respond('session_write', function (args) {
    if (app.echo && app.channels[args.sessionId]) {
      var id = args.sessionId;
      var data = args.data;
      setTimeout(function () {
        app.send(id, { type: 'Data', data: data });
      }, 0);
    }
    return null;
  });
  fake.respond('session_resize', function () {
    return null;
  });
  fake.respond('session_kill', function (args) {
    app.sessions = app.sessions.filter(function (s) {
      return s.id !== args.sessionId;
    });
    return null;
  });
  fake.respond('session_kill_all_local', function () {
    return app.sessions.length;
  });
  // Hosts: the list is stored whole and every window is told, as the native side does.
  app.hostTest = function () {
    return 'Connection successful';
  };
  app.metrics = []; // queued answers of remote_host_metrics: a value, or { reject: text }, or { delayMs, value }
  fake.respond('app_store_set_hosts', function (args) {
    app.store.hosts = args.hosts;
    setTimeout(function () {
      fake.emit('quorl://state-changed', 'hosts');
    }, 0);
    return null;
  });
  fake.respond('host_test', function (args) {
    return app.hostTest(args);
  });
  fake.respond('remote_host_metrics', function (args) {
    if (typeof app.metrics === 'function') return app.metrics(args);
    var next = app.metrics.length > 1 ? app.metrics.shift() : app.metrics[0];
    if (!next) throw 'no metrics';
    if (next.reject) throw next.reject;
    if (next.delayMs) {
      return new Promise(function (resolve) {
        setTimeout(function () {
          resolve(next.value);
        }, next.delayMs);
      });
    }
    return next;
  });
  // Files: an in-memory tree keyed by absolute path; a directory is
  // { dir: true }, a file { data: [bytes] }. Pickers answer app.pick.
  app.files = { '/': { dir: true } };
  app.home = '/home/ann';
  app.pick = { open: null, save: null };
  app.bytesResults = false; // answer fs_read_file with a Uint8Array
  app.transfers = []; // { args, channel, finish() } of each download or upload
  app.mediaUrl = null;
  var entryName = function (path) {
    return path.slice(path.lastIndexOf('/') + 1);
  };
  var parentOf = function (path) {
    var cut = path.lastIndexOf('/');
    return cut <= 0 ? '/' : path.slice(0, cut);
  };
  var norm = function (path) {
    return path.length > 1 ? path.replace(/\/+/g, '/').replace(/\/$/, '') : path;
  };
  var need = function (path, what) {
    var f = app.files[norm(path)];
    if (!f) throw what + " '" + path + "': No such file or directory (os error 2)";
    return f;
  };
  app.homeError = null;
  fake.respond('fs_home_dir', function () {
    if (app.homeError) throw app.homeError;
    return app.home;
  });
  fake.respond('fs_list_dir', function (args) {
    var dir = norm(args.path);
    if (!need(args.path, 'Failed to read directory').dir) throw "Failed to read directory '" + args.path + "': Not a directory (os error 20)";
    var list = Object.keys(app.files)
      .filter(function (p) {
        return p !== '/' && parentOf(p) === dir;
      })
      .map(function (p) {
        var f = app.files[p];
        return { name: entryName(p), path: (dir === '/' ? '' : dir) + '/' + entryName(p), isDir: !!f.dir, isSymlink: !!f.link, size: f.size !== undefined ? f.size : f.data ? f.data.length : 4096, modified: 1700000000 };
      });
    list.sort(function (a, b) {
      if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
      var x = a.name.toLowerCase();
      var y = b.name.toLowerCase();
      return x < y ? -1 : x > y ? 1 : 0;
    });
    return list;
  });
  fake.respond('fs_read_file', function (args) {
    var f = need(args.path, 'Failed to read');
    if (f.dir) throw "Failed to read '" + args.path + "': Is a directory (os error 21)";
    return app.bytesResults ? Uint8Array.from(f.data) : f.data.slice();
  });
  fake.respond('fs_write_file', function (args) {
    if (!app.files[parentOf(norm(args.path))]) throw "Failed to write '" + args.path + "': No such file or directory (os error 2)";
    app.files[norm(args.path)] = { data: args.data };
    return null;
  });
  fake.respond('fs_create_dir', function (args) {
    app.files[norm(args.path)] = { dir: true };
    return null;
  });
  fake.respond('fs_rename', function (args) {
    var from = norm(args.oldPath);
    need(from, 'Failed to rename');
    Object.keys(app.files).forEach(function (p) {
      if (p === from || p.indexOf(from + '/') === 0) {
        app.files[norm(args.newPath) + p.slice(from.length)] = app.files[p];
        delete app.files[p];
      }
    });
    return null;
  });
  fake.respond('fs_delete', function (args) {
    var path = norm(args.path);
    var f = need(path, 'Failed to stat');
    var below = Object.keys(app.files).filter(function (p) {
      return p.indexOf(path + '/') === 0;
    });
    if (f.dir && below.length && !args.recursive) throw "Failed to remove directory '" + args.path + "': Directory not empty (os error 39)";
    below.concat([path]).forEach(function (p) {
      delete app.files[p];
    });
    return null;
  });
  fake.respond('fs_pick_open_path', function () {
    return app.pick.open;
  });
  fake.respond('fs_pick_save_path', function () {
    return app.pick.save;
  });
  // Transfers stay open until the test sends progress and calls finish().
  ['fs_download_file', 'fs_upload_file'].forEach(function (cmd) {
    fake.respond(cmd, function (args) {
      return new Promise(function (resolve, reject) {
        app.transfers.push({
          cmd: cmd,
          args: args,
          progress: function (done, total, status) {
            fake.send(args.onProgress, { bytesTransferred: done, totalBytes: total, fileName: entryName(cmd === 'fs_upload_file' ? args.localPath : args.remotePath), status: status });
          },
          finish: function (error) {
            if (error) reject(error);
            else resolve(null);
          },
        });
      });
    });
  });
  fake.respond('media_proxy_url', function (args) {
    if (!app.mediaUrl) throw 'Media server not running';
    return app.mediaUrl + '?path=' + encodeURIComponent(args.path);
  });
  var windowOps = {
    'plugin:window|set_title': null,
    'plugin:window|set_theme': null,
    'plugin:window|start_dragging': null,
    'plugin:window|destroy': null,
    'plugin:event|listen': null,
    'plugin:event|unlisten': null,
    'plugin:window|scale_factor': 1,
    'plugin:window|outer_position': { x: 10, y: 20 },
    'plugin:window|outer_size': { width: 1200, height: 830 },
    'plugin:updater|check': null,
    'plugin:app|version': '0.1.3',
    'plugin:opener|open_url': null,
  };
  Object.keys(windowOps).forEach(function (cmd) {
    fake.respond(cmd, function () {
      return windowOps[cmd];
    });
  });
})(window);
