// Serves the demo page as /demo/ and a built package as /package/ on the
// loopback address, as a module worker needs them (not from file: URLs).
//
//   node js/demo/serve.mjs PACKAGE_DIR [PORT]     for example build-js/package
//
// PACKAGE_DIR holds qkgif.js with its qkgif-core.js and qkgif-core.wasm:
// the folder scripts/test-js packs, or node_modules/qkgif of a project that
// installed the tarball.  Without PORT, the system picks a free one.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm',
                '.css': 'text/css', '.json': 'application/json' };

// Serves each folder under its name ({ demo: DIR } as /demo/...); resolves
// to the listening server.
export async function serve(folders, port = 0) {
    const server = http.createServer((request, response) => {
        const [, top, rest] = /^\/([^/]*)\/(.*)$/.exec(decodeURIComponent(new URL(request.url, 'http://localhost').pathname)) ?? [];
        const root = folders[top] && path.resolve(folders[top]);
        const file = root && path.join(root, rest);
        if (!file || !file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
        fs.createReadStream(file).pipe(response);
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    return server;
}

export const demoFolder = path.dirname(fileURLToPath(import.meta.url));

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const [packageDir, port] = process.argv.slice(2);
    if (!packageDir || !fs.existsSync(path.join(packageDir, 'qkgif-core.wasm'))) {
        console.error('usage: node js/demo/serve.mjs PACKAGE_DIR [PORT]  (a folder with qkgif.js and qkgif-core.wasm;'
                      + ' scripts/test-js --pack makes build-js/package)');
        process.exit(2);
    }
    const server = await serve({ demo: demoFolder, package: packageDir }, Number(port ?? 0));
    console.log(`the demo: http://127.0.0.1:${server.address().port}/demo/  (Ctrl-C ends)`);
}
