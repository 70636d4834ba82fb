// A js-libp2p relay for the NAT laboratory (test only): circuit relay v2
// (hop with reservations and js-libp2p's default limits), identify, ping,
// over TCP, Noise and yamux.
//
//   node relay.mjs IP PORT
// Prints one JSON line when ready: {"event":"ready","peerId":...,"addrs":[...]};
// runs until its standard input closes.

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
const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')

const [ip, port] = process.argv.slice(2)
const addr = `/ip4/${ip}/tcp/${port}`
const node = await createLibp2p({
  addresses: { listen: [addr], announce: [addr] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), relay: circuitRelayServer() }
})
process.stdout.write(JSON.stringify({
  event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString())
}) + '\n')
process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
