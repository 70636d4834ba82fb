// A js-libp2p peer for the interoperability test of the p2p node (test only).
// TCP, Noise, yamux, identify and ping from js-libp2p; "/tavik/http/1.0.0"
// streams answered by a tiny HTTP/1.1 responder.
//
// Prints one JSON line when ready: {"event":"ready","peerId":...,"addrs":[...]}.
// Then reads JSON commands, one per line, and answers each with one line:
//   {"cmd":"dial","addr":"/ip4/.../tcp/.../p2p/<id>"}  dial, ping, one HTTP GET
//   {"cmd":"peerid","key":"<128 hex digits>"}          peer ID of an Ed25519 key
//   {"cmd":"conns"}                                    number of open connections
//   {"cmd":"quit"}

// js-libp2p 3 calls Promise.withResolvers, which Node 20 lacks.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { privateKeyFromRaw, generateKeyPair } = await import('@libp2p/crypto/keys')
const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

const HTTP_PROTOCOL = '/tavik/http/1.0.0'
const enc = new TextEncoder()
const dec = new TextDecoder()

function out (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

// Buffered reads over a libp2p stream (an async iterable of chunks).
function reader (stream) {
  const it = stream[Symbol.asyncIterator]()
  let buf = new Uint8Array(0)
  async function more () {
    const { value, done } = await it.next()
    if (done) return false
    const chunk = value.subarray ? value.subarray() : value
    const next = new Uint8Array(buf.length + chunk.length)
    next.set(buf)
    next.set(chunk, buf.length)
    buf = next
    return true
  }
  return {
    // The bytes up to and including `marker`, or null at the end.
    async until (marker) {
      for (;;) {
        const i = dec.decode(buf).indexOf(marker)
        if (i >= 0) {
          const n = enc.encode(dec.decode(buf).slice(0, i + marker.length)).length
          const head = buf.slice(0, n)
          buf = buf.slice(n)
          return dec.decode(head)
        }
        if (!await more()) return null
      }
    },
    async exactly (n) {
      while (buf.length < n) if (!await more()) throw new Error('stream ended early')
      const part = buf.slice(0, n)
      buf = buf.slice(n)
      return part
    }
  }
}

async function send (stream, bytes) {
  if (!stream.send(bytes)) await stream.onDrain()
}

function contentLength (head) {
  const m = /\r\ncontent-length:\s*(\d+)/i.exec(head)
  return m ? Number(m[1]) : 0
}

const key = await generateKeyPair('Ed25519')
const node = await createLibp2p({
  privateKey: key,
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

await node.handle(HTTP_PROTOCOL, async (stream, connection) => {
  const r = reader(stream)
  try {
    for (;;) {
      const head = await r.until('\r\n\r\n')
      if (head === null) break
      const body = await r.exactly(contentLength(head))
      const [method, path] = head.split(' ')
      const answer = JSON.stringify({
        from: 'js', method, path, bodyLength: body.length, remotePeer: connection.remotePeer.toString()
      })
      await send(stream, enc.encode('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n' +
        `Content-Length: ${enc.encode(answer).length}\r\n\r\n${answer}`))
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}, { runOnLimitedConnection: false })

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

async function dial (addr) {
  const ma = multiaddr(addr)
  const conn = await node.dial(ma)
  const rtt = await node.services.ping.ping(ma)
  const stream = await conn.newStream(HTTP_PROTOCOL)
  const body = 'hello from js'
  await send(stream, enc.encode(`PUT /interop HTTP/1.1\r\nHost: buddy\r\nContent-Length: ${body.length}\r\n\r\n${body}`))
  const r = reader(stream)
  const head = await r.until('\r\n\r\n')
  const answer = dec.decode(await r.exactly(contentLength(head)))
  await stream.close()
  // Identify of the other side has run by now (it runs on every new connection).
  let protocols = []
  let agent = ''
  for (let i = 0; i < 50; i++) {
    const p = await node.peerStore.get(conn.remotePeer).catch(() => null)
    if (p && p.protocols.length > 0) {
      protocols = p.protocols
      agent = new TextDecoder().decode(p.metadata.get('AgentVersion') ?? new Uint8Array())
      break
    }
    await new Promise(resolve => setTimeout(resolve, 100))
  }
  return {
    ok: true,
    remotePeer: conn.remotePeer.toString(),
    rtt,
    status: Number(head.split(' ')[1]),
    body: answer,
    protocols,
    agent
  }
}

const rl = readline.createInterface({ input: process.stdin })
for await (const line of rl) {
  let cmd
  try { cmd = JSON.parse(line) } catch { continue }
  try {
    if (cmd.cmd === 'dial') {
      out(await dial(cmd.addr))
    } else if (cmd.cmd === 'peerid') {
      const raw = Uint8Array.from(cmd.key.match(/../g).map(h => parseInt(h, 16)))
      out({ ok: true, peerId: peerIdFromPrivateKey(privateKeyFromRaw(raw)).toString() })
    } else if (cmd.cmd === 'conns') {
      out({ ok: true, count: node.getConnections().filter(c => c.status === 'open').length })
    } else if (cmd.cmd === 'quit') {
      break
    }
  } catch (err) {
    out({ ok: false, error: String(err && err.stack ? err.stack : err) })
  }
}
await node.stop()
process.exit(0)
