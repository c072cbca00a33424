def veltra_position():
  # Hand-guiding program. Once per servo cycle it sends the server one
  # request [count, stream counter, six joint torques x multiplier] as eight
  # integers on the socket "server", reads the answer [counter, six joint
  # targets x multiplier, servoj gain], checks it and follows the targets
  # with servoj. Without a good answer for 0.3 s the servo loop ends.

  controlTimeStepSec = CONTROL_TIME_STEP_SEC
  tSleepCom = controlTimeStepSec / 5.0
  watchdogTimer = 0.0
  tSleepWatchdog = 0.1
  vector6 = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
  jointPositionsFromServer = get_actual_joint_positions()
  servojCounter = 0
  streamCounter = 0
  serverDataMultiplier = SERVER_DATA_MULTIPLIER
  serverDataMultiplierInverse = 1.0 / serverDataMultiplier
  dataSizeFromServer = DATA_SIZE_TO_URSCRIPT
  dataSizeToServer = DATA_SIZE_FROM_URSCRIPT
  dataFromServer = [8, 0, 0, 0, 0, 0, 0, 0, 0]
  dataToServer = [7, 0, 0, 0, 0, 0, 0, 0]
  isDataFromServerGood = True

  # Element-wise difference l1 - l2 of two six-element lists, as a new list.
  def elementWiseSubtract(l1, l2):
    return [l1[0] - l2[0], l1[1] - l2[1], l1[2] - l2[2], l1[3] - l2[3], l1[4] - l2[4], l1[5] - l2[5]]
  end

  # Largest absolute value of the six elements.
  def normInf(v):
    largest = 0.0
    i = 0
    while i < 6:
      if norm(v[i]) > largest:
        largest = norm(v[i])
      end
      i = i + 1
    end
    return largest
  end

  # Every element times the scalar, as a new list.
  def mult(scalar, vector):
    return [scalar * vector[0], scalar * vector[1], scalar * vector[2], scalar * vector[3], scalar * vector[4], scalar * vector[5]]
  end

  # Six elements into dataToServer from index pos on, as integers.
  def copyVector6ToDataToServer(data, pos):
    global dataToServer
    i = 0
    while i < 6:
      dataToServer[pos + i] = floor(data[i])
      i = i + 1
    end
  end

  # Six elements of dataFromServer from index pos on into vector6.
  def extractVector6FromDataFromServer(pos):
    global vector6
    i = 0
    while i < 6:
      vector6[i] = dataFromServer[pos + i]
      i = i + 1
    end
  end

  def sendDataToServer():
    global dataToServer
    dataToServer[0] = dataSizeToServer
    dataToServer[1] = streamCounter
    copyVector6ToDataToServer(mult(serverDataMultiplier, get_joint_torques()), 2)
    i = 0
    while i < 8:
      socket_send_int(dataToServer[i], "server")
      i = i + 1
    end
  end

  # Element 0 of the list read is the number of integers actually read,
  # elements 1 to 8 the answer's integers.
  def readDataFromServer():
    global dataFromServer
    global isDataFromServerGood
    global servojGain
    global jointPositionsFromServer
    global watchdogTimer
    dataFromServer = socket_read_binary_integer(dataSizeFromServer, "server")
    if dataFromServer[1] != streamCounter:
      isDataFromServerGood = False
      textmsg("Server response counter does not match the counter that was sent")
    end
    if not (dataFromServer[8] > 99 and dataFromServer[8] < 501):
      isDataFromServerGood = False
      textmsg("Server response includes invalid servojGain value of ", dataFromServer[8])
      halt
    end
    servojGain = dataFromServer[8]
    if dataFromServer[0] == 8 and isDataFromServerGood:
      extractVector6FromDataFromServer(2)
      nextJointPositions = mult(serverDataMultiplierInverse, vector6)
      step = normInf(elementWiseSubtract(nextJointPositions, jointPositionsFromServer))
      if step > 0.2:
        isDataFromServerGood = False
        textmsg("previous target position: ", jointPositionsFromServer)
        textmsg("next target position: ", nextJointPositions)
        textmsg("max joint target displacement: ", step)
        popup(step, "Joint Displacement Error", False, True, blocking=True)
        halt
      end
      jointPositionsFromServer = nextJointPositions
      watchdogTimer = 0.0
    end
  end

  # One request per servo cycle, never more than one outstanding.
  thread communicationThread():
    global isDataFromServerGood
    global streamCounter
    isDataFromServerGood = socket_open("XX.XX.XX.XX", 63354, "server")
    if not isDataFromServerGood:
      textmsg("unable to connect to socket 63354")
    end
    streamCounter = 0
    while True:
      if servojCounter > streamCounter:
        streamCounter = servojCounter
        sendDataToServer()
        readDataFromServer()
      else:
        sleep(tSleepCom)
      end
    end
  end

  # Only a good answer resets the watchdog.
  thread watchdogThread():
    global watchdogTimer
    while True:
      watchdogTimer = watchdogTimer + tSleepWatchdog
      sleep(tSleepWatchdog)
    end
  end

  servojLookahead = 0.05
  servojGain = 100
  a = 0.0
  v = 0.0

  communicationThreadHandle = run communicationThread()
  watchdogThreadHandle = run watchdogThread()

  while watchdogTimer < 0.3 and isDataFromServerGood:
    servoj(jointPositionsFromServer, a, v, t=controlTimeStepSec, lookahead_time=servojLookahead, gain=servojGain)
    servojCounter = servojCounter + 1
  end

  kill communicationThreadHandle
  kill watchdogThreadHandle
  if isDataFromServerGood:
    textmsg("watchdog timeout")
  else:
    textmsg("bad data received from server")
  end
  socket_close("server")
end
