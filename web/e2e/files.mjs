// @ts-check
// The interface's files served the way the agent serves them: hashed files
// under _app/immutable/ with the one-year cache header, a plain 404 for a
// missing file with an extension, and the shell with "no-cache" for every
// other path (the single-page fallback). Used by the contract double and by
// the front of the backup build in the real-agent tests.
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';

const types = {
	'.html': 'text/html; charset=utf-8',
	'.js': 'text/javascript; charset=utf-8',
	'.css': 'text/css; charset=utf-8',
	'.json': 'application/json',
	'.txt': 'text/plain; charset=utf-8',
	'.svg': 'image/svg+xml',
	'.png': 'image/png',
	'.ico': 'image/x-icon',
	'.woff2': 'font/woff2'
};

/**
 * A handler of the files in `buildDir` (none: the fallback page of a build without interface).
 * @param {string | undefined} buildDir
 * @returns {(req: import('node:http').IncomingMessage, res: import('node:http').ServerResponse, url?: URL) => Promise<void>}
 */
export function serveFiles(buildDir) {
	return async (req, res, url = new URL(req.url ?? '/', 'http://x')) => {
		if (req.method !== 'GET' && req.method !== 'HEAD') {
			res.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' });
			return void res.end('method not allowed');
		}
		if (!buildDir) {
			res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
			return void res.end('<!doctype html><meta charset="utf-8"><title>Tavik</title><p>Die Weboberfläche ist nicht Teil dieses Builds.</p>');
		}
		const rel = path.posix.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
		if (rel && rel !== 'index.html' && !rel.startsWith('..')) {
			const file = path.join(buildDir, rel);
			const info = await stat(file).catch(() => null);
			if (info?.isFile()) {
				if (rel.startsWith('_app/immutable/')) res.setHeader('Cache-Control', 'public, max-age=31536000, immutable');
				res.writeHead(200, { 'Content-Type': types[/** @type {keyof typeof types} */ (path.extname(file))] ?? 'application/octet-stream', 'Content-Length': info.size });
				return void res.end(req.method === 'HEAD' ? undefined : await readFile(file));
			}
			if (path.posix.extname(rel)) {
				res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
				return void res.end('404 page not found');
			}
		}
		const html = await readFile(path.join(buildDir, 'index.html'));
		res.writeHead(200, { 'Cache-Control': 'no-cache', 'Content-Type': 'text/html; charset=utf-8' });
		res.end(req.method === 'HEAD' ? undefined : html);
	};
}
